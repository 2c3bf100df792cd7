// The console handler of interrupt.hpp on Windows; the guards' books are kept
// in interrupt.cpp. Windows delivers console events to a handler that it runs
// on a thread of its own. While a guard lives, the handler records the event
// and signals an event handle that every run waits on beside its child; the
// guards then end the process once the work has cleaned up after itself.
#include "testkit/process/internal/interrupt_windows.hpp"

#include <windows.h>

#include <chrono>
#include <csignal>

#include "testkit/process/internal/interrupt_handlers.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace testkit {
namespace {

// What the system's default handler ends a process with, for every event.
constexpr UINT kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// After the close, log-off and shut-down events Windows ends the process as
// soon as the handler returns, and at the latest five seconds after the event:
// the handler holds it up this long for the guards to clean up.
constexpr std::chrono::seconds kCloseCleanUp{4};

int signal_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  return detail::handle_console_event(event) ? TRUE : FALSE;
}

// The handler and its event, from the first guard until the process exits.
class Handlers {
 public:
  Handlers() : wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!wake_.is_open()) throw_last_error("cannot create the interrupt event");
    if (::SetConsoleCtrlHandler(&on_console_event, TRUE) == 0) {
      throw_last_error("cannot install the console handler");
    }
  }

  HANDLE wake() const noexcept { return wake_.get(); }

 private:
  UniqueHandle wake_;
};

Handlers& handlers() {
  static Handlers installed;
  return installed;
}

}  // namespace

bool detail::handle_console_event(DWORD event) noexcept {
  // Nothing to clean up: the next handler, in the end the system's default
  // one, ends the process at once.
  if (!interrupt_guarded()) return false;
  record_interrupt(signal_of(event));
  ::SetEvent(handlers().wake());
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return true;
  wait_for_guards(0, kCloseCleanUp);
  return false;
}

void detail::install_interrupt_handlers() { (void)handlers(); }

// Whatever the event, the process ends as the system's default handler ends
// it.
void detail::end_process_by(int /*signal*/) { ::ExitProcess(kControlCExit); }

void* InterruptGuard::wake_event() noexcept { return handlers().wake(); }

}  // namespace testkit
