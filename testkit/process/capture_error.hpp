// Why a run could not capture a child's output whole, beside the system's own
// errors.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

namespace testkit {

struct CapturedRun;

// How much of one output stream a run captures before it stops the child:
// a thirty-second of the memory this process may use. Far beyond any
// realistic output, yet both streams together, with room to grow and the
// copies that decoding and a failure's message make of them, stay well inside
// that memory. Computed once.
std::size_t capture_limit() noexcept;

enum class CaptureErrc {
  held_open = 1,  // still open kOutputGracePeriod (command.hpp) after the child exited
  too_large,      // more than capture_limit() bytes
};
const std::error_category& capture_category() noexcept;
std::error_code make_error_code(CaptureErrc error) noexcept;

// The outputs were held open after the child exited. The run has killed what
// was left of the child's process group; what it captured until then, and
// how the child ended, are kept.
class OutputHeldOpen : public std::system_error {
 public:
  OutputHeldOpen(const std::string& what, CapturedRun&& captured);
  const CapturedRun& captured() const noexcept { return *captured_; }

 private:
  std::shared_ptr<const CapturedRun> captured_;  // shared: exceptions are copied
};

}  // namespace testkit

template <>
struct std::is_error_code_enum<testkit::CaptureErrc> : std::true_type {};
