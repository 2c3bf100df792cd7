// Windows delivers console events to a handler that it runs on a thread of
// its own. While a guard lives, the handler records the event and signals an
// event handle that every run waits on beside its child; the guards then end
// the process once the work has cleaned up after itself.
#include "testkit/process/internal/interrupt_windows.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "testkit/process/interrupt.hpp"
#include "testkit/system/unique_handle_windows.hpp"

namespace testkit {
namespace {

// What the system's default handler ends a process with, for every event.
constexpr UINT kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// How long the thread that ends the process waits for guards on other threads
// to go, each after cleaning up its own work.
constexpr std::chrono::seconds kOthersCleanUp{2};

// After the close, log-off and shut-down events Windows ends the process as
// soon as the handler returns, and at the latest five seconds after the event:
// the handler holds it up this long for the guards to clean up.
constexpr std::chrono::seconds kCloseCleanUp{4};

std::atomic<int> pending_signal{0};
std::atomic<int> live_guards{0};
thread_local int guards_on_thread = 0;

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

void wait_for_guards(int allowed, std::chrono::steady_clock::duration at_most) {
  const auto give_up = std::chrono::steady_clock::now() + at_most;
  while (live_guards.load() > allowed && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void end_process() {
  wait_for_guards(guards_on_thread, kOthersCleanUp);
  ::ExitProcess(kControlCExit);
}

}  // namespace

bool detail::handle_console_event(DWORD event) noexcept {
  // Nothing to clean up: the next handler, in the end the system's default
  // one, ends the process at once.
  if (live_guards.load() == 0) return false;
  int none = 0;
  pending_signal.compare_exchange_strong(none, signal_of(event));
  ::SetEvent(handlers().wake());
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return true;
  wait_for_guards(0, kCloseCleanUp);
  return false;
}

InterruptGuard::InterruptGuard() {
  (void)handlers();
  live_guards.fetch_add(1);
  ++guards_on_thread;
}

InterruptGuard::~InterruptGuard() {
  --guards_on_thread;
  live_guards.fetch_sub(1);
  if (guards_on_thread == 0 && pending_signal.load() != 0) end_process();
}

int InterruptGuard::pending() noexcept { return pending_signal.load(); }

void* InterruptGuard::wake_event() noexcept { return handlers().wake(); }

void InterruptGuard::stop() const {
  if (guards_on_thread > 1) throw Interrupted(pending_signal.load());
  end_process();
}

}  // namespace testkit
