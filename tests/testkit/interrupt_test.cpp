// Interrupts of this process. Each test ends a forked copy of this process by
// the signal; "fast" death tests fork without starting the program again, so
// the copy leaves nothing of this test behind.
#include "testkit/process/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/pipe_posix.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/removed_on_signal_posix.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/shell_child.hpp"
#include "tests/support/system_probes.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using test_support::ends_soon;
using test_support::kill_if_running;
using test_support::pids_in;
using test_support::process_state;
using test_support::shell;

class InterruptTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  fs::path file(const char* name) const { return dir_.path() / name; }

 private:
  TempDir dir_ = TempDir::create();
};

// ---------------------------------------------------------------------------
// Runs and guards on one thread

// Without a guard of the caller's, the run that an interrupt cuts short kills
// its child's group and ends the process by that signal.
TEST_F(InterruptTest, KillsTheChildsGroupAndEndsTheProcessBySameSignal) {
  const std::string script = "echo $$ > '" + file("pids").native() + "'; sleep 987 & echo $! >> '" +
                             file("pids").native() + "'; kill -TERM $PPID; wait";
  EXPECT_EXIT((void)shell(script).run(), testing::KilledBySignal(SIGTERM), "");
  const std::vector<pid_t> pids = pids_in(read_file(file("pids")));
  ASSERT_EQ(pids.size(), 2U);
  for (const pid_t pid : pids) {
    EXPECT_TRUE(ends_soon(pid)) << "pid " << pid << " still runs";
    kill_if_running(pid, "sleep");
    kill_if_running(pid, "sh");
  }
}

// An interrupt recorded while a guard's work is outside a run: the next run
// starts no child, the work unwinds to the guard, which ends the process.
TEST_F(InterruptTest, RunAfterAnInterruptStartsNoChildAndUnwindsToTheGuard) {
  const auto work = [this] {
    const InterruptGuard guard;
    ::raise(SIGHUP);
    try {
      // No such program: a run that tried to start it would fail with an
      // error of its own, which no signal could overtake.
      (void)Command(file("never-started")).run();
    } catch (const Interrupted& interrupted) {
      write_file(file("unwound"), std::to_string(interrupted.signal()));
    }
  };
  EXPECT_EXIT(work(), testing::KilledBySignal(SIGHUP), "");
  EXPECT_EQ(read_file(file("unwound")), std::to_string(SIGHUP));
}

// Other threads' system calls carry on through an interrupt: only the runs,
// which watch the wake pipe, learn of it.
TEST_F(InterruptTest, OtherThreadsSystemCallsCarryOnThroughIt) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer holds a signal back until the call it interrupts returns";
#endif
  const auto work = [this] {
    const InterruptGuard guard;
    const detail::Pipe pipe = detail::make_pipe();
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
      reader_tid = ::gettid();
      char byte = 0;
      const ssize_t n = ::read(pipe.read.get(), &byte, 1);
      write_file(file("read"), n == 1 ? "read" : ::strerror(errno));
    });
    // Until it sleeps in its read.
    while (reader_tid == 0 || process_state(reader_tid) != 'S') std::this_thread::yield();
    ::pthread_kill(reader.native_handle(), SIGHUP);
    while (InterruptGuard::pending() == 0) std::this_thread::yield();
    (void)::write(pipe.write.get(), "x", 1);
    reader.join();
  };
  EXPECT_EXIT(work(), testing::KilledBySignal(SIGHUP), "");
  EXPECT_EQ(read_file(file("read")), "read");
}

// How the outermost guard ends the process once interrupts were recorded.
struct InterruptEnd {
  const char* name;
  void (*work)();  // under the guard
  int signal;      // that ends the process
};

void PrintTo(const InterruptEnd& end, std::ostream* out) { *out << end.name; }

class InterruptEndTest : public InterruptTest, public testing::WithParamInterface<InterruptEnd> {};

// With no guard on another thread to wait for, the process ends at once, well
// before the time that such guards get to clean up (2 s).
TEST_P(InterruptEndTest, EndsAtOnceByTheSignalRecordedFirst) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        const InterruptGuard guard;
        GetParam().work();
      },
      testing::KilledBySignal(GetParam().signal), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

void block(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptEndTest,
    testing::Values(InterruptEnd{"one_signal", [] { ::raise(SIGTERM); }, SIGTERM},
                    InterruptEnd{"the_first_of_two_signals",
                                 [] {
                                   ::raise(SIGHUP);
                                   ::raise(SIGTERM);
                                 },
                                 SIGHUP},
                    InterruptEnd{"signal_that_the_guards_thread_blocks_since",
                                 [] {
                                   ::raise(SIGTERM);
                                   block(SIGTERM);
                                 },
                                 SIGTERM}),
    [](const testing::TestParamInfo<InterruptEnd>& info) { return std::string(info.param.name); });

// Once the guards are gone, an interrupt ends the process at once.
TEST_F(InterruptTest, WithoutAGuardTheSignalEndsTheProcessAtOnce) {
  const auto work = [this] {
    { const InterruptGuard installs_the_handlers; }
    ::raise(SIGINT);
    write_file(file("survived"), "");
  };
  EXPECT_EXIT(work(), testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(fs::exists(file("survived")));
}

// A handler that the program installed before the first guard stays its own:
// under a guard too, the signal reaches that handler and ends nothing.
volatile sig_atomic_t own_handler_ran = 0;

void own_handler(int /*signal*/) { own_handler_ran = 1; }
void own_action(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) { own_handler_ran = 1; }

struct OwnHandler {
  const char* name;
  bool (*install)(int signal);
  bool (*in_place)(const struct sigaction& action);
};

void PrintTo(const OwnHandler& handler, std::ostream* out) { *out << handler.name; }

class InterruptOwnHandlerTest : public testing::TestWithParam<OwnHandler> {};

TEST_P(InterruptOwnHandlerTest, IsKeptAndTheSignalIsNoInterrupt) {
  if (const std::string why = test_support::why_this_program_cannot_execute_itself();
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // A fresh copy of this program, which has installed no handler of the
  // guards' yet; the copy makes no directory of the fixture's to leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!GetParam().install(SIGUSR2)) std::_Exit(2);
        {
          const InterruptGuard guard;
          ::raise(SIGUSR2);
        }
        struct sigaction now {};
        ::sigaction(SIGUSR2, nullptr, &now);
        std::_Exit(own_handler_ran == 1 && GetParam().in_place(now) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptOwnHandlerTest,
    testing::Values(OwnHandler{"plain_handler",
                               [](int signal) {
                                 struct sigaction action {};
                                 action.sa_handler = &own_handler;
                                 return ::sigaction(signal, &action, nullptr) == 0;
                               },
                               [](const struct sigaction& action) {
                                 return (action.sa_flags & SA_SIGINFO) == 0 &&
                                        action.sa_handler == &own_handler;
                               }},
                    OwnHandler{"handler_taking_siginfo",
                               [](int signal) {
                                 struct sigaction action {};
                                 action.sa_sigaction = &own_action;
                                 action.sa_flags = SA_SIGINFO;
                                 return ::sigaction(signal, &action, nullptr) == 0;
                               },
                               [](const struct sigaction& action) {
                                 return (action.sa_flags & SA_SIGINFO) != 0 &&
                                        action.sa_sigaction == &own_action;
                               }}),
    [](const testing::TestParamInfo<OwnHandler>& info) { return std::string(info.param.name); });

// For a copy of this process that faults: no core file, and a hard limit on
// its CPU time that kills it, should it fault again and again.
[[maybe_unused]] void bound_a_faulting_copy() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const rlimit two_seconds{2, 2};
  ::setrlimit(RLIMIT_CPU, &two_seconds);
}

// A fault of the process's own is no interrupt, under a guard too: a handler
// that only recorded it would return to the faulting instruction, which would
// fault again. The process ends at once by the signal, as without a guard.
TEST_F(InterruptTest, OwnFaultUnderAGuardEndsTheProcessBySignalAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own handler takes SIGSEGV and reports it";
#else
  EXPECT_EXIT(
      {
        bound_a_faulting_copy();
        const InterruptGuard guard;
        // A page that may not be touched.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::_Exit(2);
        *static_cast<volatile int*>(page) = 1;
      },
      testing::KilledBySignal(SIGSEGV), "");
#endif
}

// A file registered for removal goes before the process ends by a signal that
// no guard holds back, as a report's new file does; one no longer registered
// stays, as the report that took its place does.
TEST_F(InterruptTest, WithoutAGuardTheSignalRemovesTheRegisteredFilesFirst) {
  const fs::path registered = file("registered");
  const fs::path released = file("released");
  write_file(registered, "");
  write_file(released, "");
  const auto work = [&] {
    InterruptGuard::install_handlers();
    { const RemovedOnSignal gone_with_its_owner(released); }
    const RemovedOnSignal removed(registered);
    ::raise(SIGTERM);
  };
  EXPECT_EXIT(work(), testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_TRUE(fs::exists(released));
}

// The system raises SIGXFSZ for a write of the process's own beyond the file
// size limit: that write fails with EFBIG, under a guard or not, and the
// process carries on.
TEST_F(InterruptTest, OwnWriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  const auto work = [this] {
    const InterruptGuard guard;
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    int error = 0;
    try {
      write_file(file("beyond"), "x");
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    }
    std::_Exit(error == EFBIG && InterruptGuard::pending() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(work(), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Guards on more than one thread

class InterruptOnTwoThreadsTest : public InterruptTest {
 protected:
  // Under a guard, starts a thread that takes a guard of its own and, once
  // the interrupt is recorded, spends `clean_up` before it writes `written` and
  // its guard goes; then raises SIGTERM and lets its guard go first.
  static void interrupt_while_other_thread_cleans_up(std::chrono::milliseconds clean_up,
                                                     const fs::path& written) {
    // Declared before the guard: the guard's end ends the process while the
    // thread still runs, and a thread that ran out of scope unjoined would
    // abort it.
    std::atomic<bool> guarded{false};
    std::thread other;
    const InterruptGuard guard;
    other = std::thread([&guarded, clean_up, written] {
      const InterruptGuard own;
      guarded = true;
      while (InterruptGuard::pending() == 0) std::this_thread::yield();
      std::this_thread::sleep_for(clean_up);
      write_file(written, "cleaned up");
    });
    while (!guarded) std::this_thread::yield();
    ::raise(SIGTERM);
  }
};

// The clean-up of the other thread takes far less than the time that the
// thread ending the process gives it (2 s), yet long enough that a process
// which ended at once would end before it.
TEST_F(InterruptOnTwoThreadsTest, ProcessEndsOnceTheOtherThreadHasCleanedUp) {
  const fs::path cleaned = file("cleaned");
  EXPECT_EXIT(interrupt_while_other_thread_cleans_up(std::chrono::milliseconds(300), cleaned),
              testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::exists(cleaned)) << "the process ended before the other thread cleaned up";
}

// A guard that stays too long holds the end back for a while only.
TEST_F(InterruptOnTwoThreadsTest, ProcessEndsWithoutAGuardThatStaysTooLong) {
  const fs::path cleaned = file("cleaned");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(interrupt_while_other_thread_cleans_up(std::chrono::seconds(60), cleaned),
              testing::KilledBySignal(SIGTERM), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(cleaned));
}

}  // namespace
}  // namespace testkit
