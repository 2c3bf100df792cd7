// The diagnostic form of an exit status; glibc names the signals.
#include <signal.h>
#include <string.h>

#include <ostream>

#include "testkit/process/exit_status.hpp"

namespace testkit {

std::string to_string(const ExitStatus& status) {
  if (status.signal() == 0) return "ExitStatus(code=" + std::to_string(status.code()) + ")";
  const char* abbrev = ::sigabbrev_np(status.signal());
  std::string name = abbrev != nullptr ? std::string(" SIG") + abbrev : std::string();
  return "ExitStatus(signal=" + std::to_string(status.signal()) + name + ")";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << to_string(status);
}

}  // namespace testkit
