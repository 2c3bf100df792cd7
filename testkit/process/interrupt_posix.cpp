// The signal handlers of interrupt.hpp on POSIX; the guards' books are kept in
// interrupt.cpp. The handler may touch nothing but lock-free atomics and
// async-signal-safe calls: it records the first signal and writes one byte to
// a pipe that every run's poll() loop watches. Everything else happens on the
// threads that see the byte.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "testkit/process/internal/interrupt_handlers.hpp"
#include "testkit/process/internal/pipe.hpp"
#include "testkit/process/interrupt.hpp"

namespace testkit {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> wake_write_fd{-1};
std::atomic<int> handlers_running{0};

void on_interrupt(int signal) {
  const int saved_errno = errno;
  if (!detail::interrupt_guarded()) {
    // Nothing to clean up: the default action, as soon as this returns and
    // the signal is no longer blocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
  } else {
    handlers_running.fetch_add(1);
    detail::record_interrupt(signal);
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

}  // namespace

void detail::install_interrupt_handlers() { (void)handlers(); }

void detail::end_process_by(int signal) {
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

int InterruptGuard::wake_fd() noexcept { return handlers().wake_fd(); }

bool InterruptGuard::woken() noexcept {
  if (pending() != 0) return true;
  char bytes[64];
  while (::read(handlers().wake_fd(), bytes, sizeof bytes) > 0) {
  }
  if (pending() == 0) return false;
  // A signal came while the pipe was being cleared and its byte may be gone
  // with the rest: it is put back for the other watchers.
  if (const int fd = wake_write_fd.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "!", 1);
  }
  return true;
}

}  // namespace testkit
