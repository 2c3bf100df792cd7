#include <string>

#include "testkit/process/exit_status.hpp"
#include "testkit/process/internal/status_names.hpp"

namespace testkit {

// On Windows a process always ends with a 32-bit exit code, also when it
// crashed: the code is then the exception's NTSTATUS (an access violation is
// 3221225477). The diagnostic form shows it in decimal like any other code;
// only the name tells it apart.
std::string end_name(const ExitStatus& status) {
  if (!ended_abnormally(status)) return {};
  return std::string(detail::ntstatus_name(status.code()));
}

std::string to_string(const ExitStatus& status) {
  return "ExitStatus(code=" + std::to_string(status.code()) + ")";
}

std::string death_words(const ExitStatus& status) {
  const std::string name = end_name(status);
  if (name.empty()) return "died by an NTSTATUS error";
  return "died by an NTSTATUS error (" + name + ")";
}

}  // namespace testkit
