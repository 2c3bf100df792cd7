#include "testkit/process/exit_status.hpp"

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "testkit/process/internal/status_names.hpp"

namespace testkit {
namespace {

// " " + `prefix` + `name`, or nothing for a status the system does not name.
std::string named(std::string_view prefix, std::string_view name) {
  if (name.empty()) return {};
  return " " + std::string(prefix) + std::string(name);
}

#ifdef _WIN32
// On Windows a process always ends with a 32-bit exit code, also when it
// crashed: the code is then the exception's NTSTATUS (an access violation is
// 3221225477, 0xC0000005). It is shown in decimal like any other code, and an
// NTSTATUS error also in hex and by its name, which is how Microsoft's
// documentation and debuggers show it.
std::string abnormal_end(const ExitStatus& status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status.code()));
  return "code=" + std::to_string(status.code()) + " " + hex +
         named("", detail::ntstatus_name(status.code()));
}
#else
std::string abnormal_end(const ExitStatus& status) {
  return "signal=" + std::to_string(status.signal()) +
         named("SIG", detail::signal_name(status.signal()));
}
#endif

}  // namespace

std::string to_string(const ExitStatus& status) {
  if (!ended_abnormally(status)) return "ExitStatus(code=" + std::to_string(status.code()) + ")";
  return "ExitStatus(" + abnormal_end(status) + ")";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << to_string(status);
}

}  // namespace testkit
