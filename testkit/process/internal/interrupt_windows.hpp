// The console handler of interrupt.hpp on Windows.
#pragma once

#include <windows.h>

namespace testkit::detail {

// What the handler does with a console event: true when the event has been
// taken care of, false to hand it on to the next handler (in the end the
// system's default one, which ends the process). Tests call it directly where
// nothing can send console events: wine without a terminal has no console.
bool handle_console_event(DWORD event) noexcept;

}  // namespace testkit::detail
