/*
 * Streams an exit status as the same text that to_string() returns.
 */
#include "testkit/process/exit_status.hpp"

#include <ostream>

namespace testkit {

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << to_string(status);
}

}  // namespace testkit
