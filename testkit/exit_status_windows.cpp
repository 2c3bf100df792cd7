// On Windows a process always ends with a 32-bit exit code, also when it
// crashed: the code is then the exception's NTSTATUS (an access violation is
// 3221225477, 0xC0000005), shown in decimal like any other code.
#include <ostream>

#include "testkit/exit_status.hpp"

namespace testkit {

std::string to_string(const ExitStatus& status) {
  return "ExitStatus(code=" + std::to_string(status.code()) + ")";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << to_string(status);
}

}  // namespace testkit
