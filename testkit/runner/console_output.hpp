// This process's standard output as the runner's console, which may be a
// pipe that is read slowly or not at all: an interrupt (process/interrupt.hpp)
// must not wait for it.
#pragma once

#include <string_view>

namespace testkit {

// Writes `text` to standard output, after what the C stream holds. Returns
// false when an interrupt was recorded before all of it was written: the rest
// is dropped, so that the guard that is waiting can clean up and end the
// process. A console that takes no more bytes (closed, full) gets no more of
// this text, and true is returned: the run goes on without it.
bool write_console(std::string_view text);

}  // namespace testkit
