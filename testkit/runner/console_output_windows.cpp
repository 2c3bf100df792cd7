// On Windows a console write is not cut short: a console event that comes
// meanwhile (process/interrupt_windows.cpp) is acted on once it has returned.
#include <cstdio>

#include "testkit/runner/console_output.hpp"

namespace testkit {

bool write_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace testkit
