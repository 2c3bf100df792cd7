// The signal handlers of interrupt.hpp on POSIX; the guards' books are kept in
// interrupt.cpp. The handler may touch nothing but lock-free atomics and
// async-signal-safe calls: it records the first signal and writes one byte to
// a pipe that every run's poll() loop watches, or, with no guard to clean up,
// removes the registered files and ends the process. Everything else happens
// on the threads that see the byte.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

#include "testkit/process/internal/interrupt_handlers.hpp"
#include "testkit/process/internal/pipe_posix.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/removed_on_signal_posix.hpp"

namespace testkit {
namespace {

// Signals whose default action ends the process and that a program may catch;
// the others stop or do nothing.
constexpr int kInterruptSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ,   SIGPIPE, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,   SIGSYS,
#ifdef SIGIO
    SIGIO,
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The system raises these for a fault of this process's own: the faulting
// instruction would only run again after the handler. Sent by another
// process they are interrupts like any other.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Not an interrupt but the process's own failure, which its default action
// must end at once: a fault, or abort() (an assert, std::terminate).
bool own_failure(int signal, const siginfo_t* info) noexcept {
  if (info == nullptr) return false;
  if (signal == SIGABRT) return info->si_pid == ::getpid();
  for (const int fault : kFaultSignals) {
    if (signal == fault) return info->si_code > 0;
  }
  return false;
}

// The system's SIGXFSZ for a write of this process's own beyond the file size
// limit: the write fails with EFBIG, which its writer reports, so the signal
// itself is no reason to end. Linux sends it as if by kill() from the
// process itself; another process's is an interrupt like any other, and so
// is the system's own where it sends the signal otherwise. (A write
// to a pipe that nobody reads any more raises SIGPIPE likewise, which ends
// the process as a program in a pipeline is expected to end, after the clean-
// up; the run's writes to a child hold it back, see internal/pump_posix.cpp.)
bool refused_own_write(int signal, const siginfo_t* info) noexcept {
  return signal == SIGXFSZ && info != nullptr && info->si_code == SI_USER &&
         info->si_pid == ::getpid();
}

// Every signal that interrupts, the real-time ones included, whose numbers
// only the running system knows.
std::vector<int> interrupt_signals() {
  std::vector<int> signals(std::begin(kInterruptSignals), std::end(kInterruptSignals));
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
  return signals;
}

std::atomic<int> wake_write_fd{-1};
std::atomic<int> handlers_running{0};

// The default action, as soon as the handler returns and the signal is no
// longer blocked.
void take_default_action(int signal) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
}

void on_interrupt(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (refused_own_write(signal, info)) {
    // The write fails instead.
  } else if (own_failure(signal, info)) {
    // Nothing that could be cleaned up safely.
    take_default_action(signal);
  } else if (!detail::interrupt_guarded()) {
    // No work to unwind, but a file that is being written to take another's
    // place must not stay behind.
    remove_files_registered_for_signals();
    take_default_action(signal);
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

void install_if_default(int signal, const sigset_t& blocked) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_sigaction = &on_interrupt;
  action.sa_mask = blocked;
  // Other code's system calls carry on; the runs learn of it from the pipe.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

// The handlers and their pipe, from the first guard until the process exits.
class Handlers {
 public:
  Handlers() {
    detail::Pipe pipe = detail::make_pipe();
    detail::set_nonblocking(pipe.read);
    detail::set_nonblocking(pipe.write);
    read_ = std::move(pipe.read);
    wake_write_fd.store(pipe.write.release());
    const std::vector<int> signals = interrupt_signals();
    // A handler runs with every other interrupt held back.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : signals) sigaddset(&blocked, signal);
    for (const int signal : signals) install_if_default(signal, blocked);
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
  // Work on a thread without a guard, such as a report being written, has
  // had no chance to unwind.
  remove_files_registered_for_signals();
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
