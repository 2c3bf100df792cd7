// A failure of the system's, as the exception that carries its error number
// and what was being done.
#pragma once

#include <string>
#include <system_error>

namespace testkit::detail {

[[noreturn]] inline void throw_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace testkit::detail
