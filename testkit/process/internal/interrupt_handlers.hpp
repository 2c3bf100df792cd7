// The two halves of interrupt.hpp. interrupt.cpp keeps the books: which
// guards live, which signal came first, when the process ends. The system's
// half catches the signals or console events and wakes the runs
// (interrupt_posix.cpp, interrupt_windows.cpp).
#pragma once

#include <chrono>

namespace testkit::detail {

// From the system's half.

// Installs the handlers and makes what wakes the runs, once in the process's
// life. Throws std::system_error when they cannot be installed.
void install_interrupt_handlers();
// Ends the process as the recorded `signal` ends it by default.
[[noreturn]] void end_process_by(int signal);

// From interrupt.cpp, for the handlers: lock-free atomics alone, so that a
// signal handler may call them.

// True while a guard lives on any thread.
bool interrupt_guarded() noexcept;
// Records `signal`, unless a signal was recorded before.
void record_interrupt(int signal) noexcept;
// Waits until no more than `allowed` guards live, `at_most` long: those on
// other threads clean up their own work first.
void wait_for_guards(int allowed, std::chrono::steady_clock::duration at_most);

}  // namespace testkit::detail
