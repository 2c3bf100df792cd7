// Command's Windows half: the environment overrides hold names and values as
// UTF-16, the form in which they reach the child's environment. The run
// starts the child in a job object of its own (spawn_windows.hpp); a writer
// thread feeds its input while two reader threads drain its outputs, so that
// no side stalls on a full pipe, and this thread waits for the child. Once
// the child has exited, the readers have kOutputGracePeriod to reach the ends
// of the outputs; then whatever is left in the job is ended.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "testkit/process/capture_error.hpp"
#include "testkit/process/command.hpp"
#include "testkit/process/internal/capture.hpp"
#include "testkit/process/internal/command_platform.hpp"
#include "testkit/process/internal/spawn_windows.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"
#include "testkit/text/wtf8.hpp"

namespace testkit {
namespace {

constexpr DWORD kPipeSize = DWORD{1} << 20;
// One ReadFile or WriteFile call moves at most this much.
constexpr std::size_t kChunk = std::size_t{1} << 20;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// Neither end is inheritable: spawn_in_job() makes the child's ends so for the
// one child that gets them.
Pipe make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, nullptr, kPipeSize) == 0) throw_last_error("cannot create pipe");
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

UniqueHandle make_event() {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_open()) throw_last_error("cannot create event");
  return event;
}

// A thread that runs `body` once. Destruction cancels a read or write that the
// thread is blocked in and joins it.
template <class Body>
class Worker {
 public:
  explicit Worker(Body body) : body_(std::move(body)) {
    thread_ = UniqueHandle(::CreateThread(nullptr, 0, &Worker::start, this, 0, nullptr));
    if (!thread_.is_open()) throw_last_error("cannot start a thread for the child's streams");
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    cancel();
    join();
  }

  HANDLE handle() const noexcept { return thread_.get(); }
  const Body& body() const noexcept { return body_; }
  // Makes a blocking ReadFile or WriteFile of the thread fail at once.
  void cancel() const noexcept { ::CancelSynchronousIo(thread_.get()); }
  void join() const noexcept { ::WaitForSingleObject(thread_.get(), INFINITE); }

 private:
  static DWORD WINAPI start(void* self) {
    static_cast<Worker*>(self)->body_();
    return 0;
  }

  Body body_;
  UniqueHandle thread_;
};

// Writes all of the input, or as much as the child takes, then closes the
// pipe so that the child sees the end of its input. A child that does not
// read it is no error.
class InputWriter {
 public:
  InputWriter(UniqueHandle pipe, std::string_view input) noexcept
      : pipe_(std::move(pipe)), input_(input) {}

  void operator()() noexcept {
    while (!input_.empty()) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(std::min(input_.size(), kChunk));
      if (::WriteFile(pipe_.get(), input_.data(), size, &written, nullptr) == 0) break;
      input_.remove_prefix(written);
    }
    pipe_.close();
  }

 private:
  UniqueHandle pipe_;
  std::string_view input_;
};

// Reads one output stream to its end into its sink, by the rules of
// capture.hpp. A failure is kept for the run's thread, and `trouble` is set so
// that the run stops waiting for the child.
class Capture {
 public:
  Capture(const char* name, UniqueHandle pipe, CaptureBuffer& sink, std::size_t limit,
          HANDLE trouble) noexcept
      : pipe_(std::move(pipe)), sink_(name, sink, limit), trouble_(trouble) {}

  void operator()() noexcept {
    try {
      drain();
    } catch (...) {
      failure_ = std::current_exception();
      ::SetEvent(trouble_);
    }
    pipe_.close();
  }

  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void drain() {
    for (;;) {
      const std::span<char> room = sink_.room(kChunk);
      DWORD read = 0;
      const auto size = static_cast<DWORD>(std::min(room.size(), kChunk));
      if (::ReadFile(pipe_.get(), room.data(), size, &read, nullptr) == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return;  // every writer has closed its end
        throw_win32_error(error, sink_.read_failure());
      }
      sink_.commit(read);
    }
  }

  UniqueHandle pipe_;
  detail::CaptureSink sink_;
  HANDLE trouble_;
  std::exception_ptr failure_;
};

// Ends whatever is left in the job when the run leaves its scope, by any way.
// Declared after the stream threads, it goes before they are joined, and
// with the job's processes go the pipe ends they held, so the threads end.
class JobEnder {
 public:
  explicit JobEnder(const detail::Job& job) noexcept : job_(job) {}
  JobEnder(const JobEnder&) = delete;
  JobEnder& operator=(const JobEnder&) = delete;
  ~JobEnder() { job_.end_all(); }

 private:
  const detail::Job& job_;
};

// Waits until both threads have ended, kOutputGracePeriod at most, or until
// an interrupt: WAIT_OBJECT_0 for the interrupt, WAIT_OBJECT_0 + 1 when both
// have ended, or WAIT_TIMEOUT or WAIT_FAILED.
DWORD wait_for_captures(HANDLE out, HANDLE err) {
  const auto deadline = std::chrono::steady_clock::now() + kOutputGracePeriod;
  std::array<HANDLE, 3> handles{InterruptGuard::wake_event(), out, err};
  DWORD waiting = 3;
  while (waiting > 1) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto timeout =
        static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    const DWORD woken = ::WaitForMultipleObjects(waiting, handles.data(), FALSE, timeout);
    if (woken == WAIT_FAILED || woken == WAIT_TIMEOUT || woken == WAIT_OBJECT_0) return woken;
    // A thread that has ended stays signalled: it leaves the list.
    handles[woken - WAIT_OBJECT_0] = handles[waiting - 1];
    --waiting;
  }
  return WAIT_OBJECT_0 + 1;
}

bool has_ended(HANDLE thread) { return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

DWORD exit_code(HANDLE process) {
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) == 0) throw_last_error("cannot wait for child");
  return code;
}

}  // namespace

bool EnvNameLess::operator()(std::wstring_view a, std::wstring_view b) const noexcept {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// Names and values come in as UTF-8 (WTF-8 carries what Windows could hold
// beyond that); other bytes have no UTF-16 form at all.
Command::NativeString detail::env_text(std::string_view text, const char* what) {
  std::optional<std::wstring> converted = utf16_from_wtf8<wchar_t>(text);
  if (!converted) {
    throw std::invalid_argument(std::string("environment variable ") + what +
                                " is not UTF-8 text: " + std::string(text));
  }
  return *std::move(converted);
}

CapturedRun detail::run(const Command& command) { return run_capturing(command, capture_limit()); }

CapturedRun detail::run_capturing(const Command& command, std::size_t limit) {
  const InterruptGuard interrupts;
  if (InterruptGuard::pending() != 0) interrupts.stop();

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  const Job job;
  const UniqueHandle child =
      spawn_in_job(command, job, ChildStdio{in.read.get(), out.write.get(), err.write.get()});
  in.read.close();
  out.write.close();
  err.write.close();

  const UniqueHandle trouble = make_event();
  CapturedRun result;
  const std::string_view input =
      command.input_bytes() ? std::string_view(*command.input_bytes()) : "";
  const Worker<InputWriter> writer(InputWriter(std::move(in.write), input));
  const Worker<Capture> out_capture(
      Capture("standard output", std::move(out.read), result.out, limit, trouble.get()));
  const Worker<Capture> err_capture(
      Capture("standard error", std::move(err.read), result.err, limit, trouble.get()));
  const JobEnder end_leftovers(job);
  const auto join_captures = [&] {
    out_capture.join();
    err_capture.join();
    out_capture.body().rethrow_failure();
    err_capture.body().rethrow_failure();
  };

  // An interrupt ends the job and the captures, then the run (interrupt.hpp).
  const auto stop_for_interrupt = [&] {
    job.end_all();
    out_capture.join();
    err_capture.join();
    interrupts.stop();
  };

  const std::array<HANDLE, 3> exit_or_trouble{child.get(), trouble.get(),
                                              InterruptGuard::wake_event()};
  const DWORD woken = ::WaitForMultipleObjects(3, exit_or_trouble.data(), FALSE, INFINITE);
  if (woken == WAIT_FAILED) throw_last_error("cannot wait for child");
  if (woken == WAIT_OBJECT_0 + 2) stop_for_interrupt();
  if (woken == WAIT_OBJECT_0 + 1) {
    job.end_all();
    join_captures();
  }
  // No one is left to take the rest of the input.
  writer.cancel();

  const DWORD drained = wait_for_captures(out_capture.handle(), err_capture.handle());
  if (drained == WAIT_FAILED) throw_last_error("cannot wait for the child's outputs");
  if (drained == WAIT_OBJECT_0) stop_for_interrupt();
  if (drained == WAIT_TIMEOUT) {
    const std::string message =
        held_open_message(!has_ended(out_capture.handle()), !has_ended(err_capture.handle()));
    job.end_all();
    join_captures();
    result.status = ExitStatus::exited(exit_code(child.get()));
    throw OutputHeldOpen(message, std::move(result));
  }
  join_captures();
  result.status = ExitStatus::exited(exit_code(child.get()));
  return result;
}

}  // namespace testkit
