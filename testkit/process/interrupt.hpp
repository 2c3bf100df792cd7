// A signal that would end the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGALRM, SIGPIPE, SIGXFSZ, a real-time signal: every one whose
// default action ends it and that may be caught, see interrupt_posix.cpp)
// while work that must clean up after itself is under way: child processes it
// started, files it made. A fault of the process's own (SIGSEGV from a bad
// pointer, abort()) is no interrupt: it ends the process at once, as in any
// program. Nor is the SIGXFSZ that the system raises for a write of the process's
// own beyond the file size limit: that write fails with EFBIG instead.
//
// While an InterruptGuard lives on any thread, such a signal does not end the
// process at once: it is recorded and wake_fd() turns readable, so that work
// in progress can stop, clean up and leave by stop(). When the outermost guard
// of the thread goes, the process ends by the recorded signal with its default
// action, so that whoever started it still learns what happened. Without a
// guard anywhere, the signal ends the process at once, after removing the
// files registered for it (testkit/system/removed_on_signal_posix.hpp).
//
// Work under a guard that waits on something must watch wake_fd() beside it,
// so that an interrupt is acted on within moments whatever the waiting: a
// run's child (internal/pump_posix.cpp), a console that nobody reads
// (testkit/runner/console_output_posix.cpp).
//
// The handlers are installed when the first guard is made, or earlier by
// install_handlers(), for each signal whose action is the default then; a
// signal that was ignored (nohup) or that someone else handles is left alone.
//
// On Windows the console's Ctrl-C, Ctrl-Break and close events take the
// signals' place (recorded as SIGINT, SIGBREAK and SIGTERM), wake_event()
// that of wake_fd(), and the process ends as the system's default handler
// ends it, with the exit code STATUS_CONTROL_C_EXIT.
//
// How Ctrl-C during a case reaches its temporary home, file by file:
// docs/design.md ("One case, through the code").
#pragma once

namespace testkit {

// Thrown by stop() towards the thread's outermost guard. Deliberately not a
// std::exception, so that no handler that turns errors into failures stops it
// on its way.
class Interrupted {
 public:
  explicit Interrupted(int signal) noexcept : signal_(signal) {}
  int signal() const noexcept { return signal_; }

 private:
  int signal_;
};

class InterruptGuard {
 public:
  // Throws std::system_error when the handlers cannot be installed.
  InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  // The thread's outermost guard ends the process here if an interrupt has
  // been recorded.
  ~InterruptGuard();

  // Installs the handlers now rather than with the first guard, so that an
  // ending signal before it still removes the registered files. Throws
  // std::system_error when they cannot be installed.
  static void install_handlers();

  // The recorded signal, or 0.
  static int pending() noexcept;

#ifdef _WIN32
  // An event handle that is signalled, and stays so, once an interrupt has
  // been recorded.
  static void* wake_event() noexcept;
#else
  // poll() reports it readable once an interrupt has been recorded.
  static int wake_fd() noexcept;
  // For a wake_fd() that poll() reported readable: true when an interrupt has
  // been recorded. Otherwise the wake-up came from a forked copy of this
  // process, which shares the descriptor; it is cleared and false returned.
  static bool woken() noexcept;
#endif

  // Leaves work that an interrupt cut short, once that work has cleaned up
  // after itself: throws Interrupted when an enclosing guard on this thread
  // will see it, else ends the process by the signal.
  [[noreturn]] void stop() const;
};

}  // namespace testkit
