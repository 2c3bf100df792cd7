// Signal names as glibc gives them.
#include <string.h>

#include "testkit/process/internal/status_names.hpp"

namespace testkit {

std::string_view detail::signal_name(int signal) noexcept {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string_view(abbrev) : std::string_view();
}

}  // namespace testkit
