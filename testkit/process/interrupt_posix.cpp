// The handler may touch nothing but lock-free atomics and async-signal-safe
// calls: it records the first signal and writes one byte to a pipe that every
// run's poll() loop watches. Everything else happens on the threads that see
// the byte.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "testkit/process/internal/pipe.hpp"
#include "testkit/process/interrupt.hpp"

namespace testkit {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long the thread that ends the process waits for guards on other threads
// to go, each after cleaning up its own work.
constexpr std::chrono::seconds kOthersCleanUp{2};

std::atomic<int> pending_signal{0};
std::atomic<int> live_guards{0};
std::atomic<int> wake_write_fd{-1};
std::atomic<int> handlers_running{0};
thread_local int guards_on_thread = 0;

static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int signal) {
  const int saved_errno = errno;
  if (live_guards.load() == 0) {
    // Nothing to clean up: the default action, as soon as this returns and
    // the signal is no longer blocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
  } else {
    handlers_running.fetch_add(1);
    int none = 0;
    pending_signal.compare_exchange_strong(none, signal);
    if (const int fd = wake_write_fd.load(); fd >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(fd, "!", 1);
    }
    handlers_running.fetch_sub(1);
  }
  errno = saved_errno;
}

void install_if_default(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  for (const int blocked : kSignals) sigaddset(&action.sa_mask, blocked);
  // Other code's system calls carry on; the runs learn of it from the pipe.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

// The handlers and their pipe, from the first guard until the process exits.
class Handlers {
 public:
  Handlers() {
    Pipe pipe = make_pipe();
    set_nonblocking(pipe.read);
    set_nonblocking(pipe.write);
    read_ = std::move(pipe.read);
    wake_write_fd.store(pipe.write.release());
    for (const int signal : kSignals) install_if_default(signal);
  }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
  // A handler that still runs on another thread finishes its write first, so
  // the descriptor number cannot have been handed out again under it.
  ~Handlers() {
    const int fd = wake_write_fd.exchange(-1);
    while (handlers_running.load() != 0) std::this_thread::yield();
    ::close(fd);
  }

  int wake_fd() const noexcept { return read_.get(); }

 private:
  UniqueFd read_;
};

Handlers& handlers() {
  static Handlers installed;
  return installed;
}

[[noreturn]] void end_process(int signal) {
  const auto give_up = std::chrono::steady_clock::now() + kOthersCleanUp;
  while (live_guards.load() > guards_on_thread && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace

InterruptGuard::InterruptGuard() {
  (void)handlers();
  live_guards.fetch_add(1);
  ++guards_on_thread;
}

InterruptGuard::~InterruptGuard() {
  --guards_on_thread;
  live_guards.fetch_sub(1);
  if (guards_on_thread == 0) {
    if (const int signal = pending_signal.load(); signal != 0) end_process(signal);
  }
}

int InterruptGuard::pending() noexcept { return pending_signal.load(); }

int InterruptGuard::wake_fd() noexcept { return handlers().wake_fd(); }

bool InterruptGuard::woken() noexcept {
  if (pending_signal.load() != 0) return true;
  char bytes[64];
  while (::read(handlers().wake_fd(), bytes, sizeof bytes) > 0) {
  }
  if (pending_signal.load() == 0) return false;
  // A signal came while the pipe was being cleared and its byte may be gone
  // with the rest: it is put back for the other watchers.
  if (const int fd = wake_write_fd.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "!", 1);
  }
  return true;
}

void InterruptGuard::stop() const {
  const int signal = pending_signal.load();
  if (guards_on_thread > 1) throw Interrupted(signal);
  end_process(signal);
}

}  // namespace testkit
