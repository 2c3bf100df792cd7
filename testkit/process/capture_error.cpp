/*
 * Gives capture failures an error category of their own, so that they travel as std::system_error
 * just as the system's errors do. A CaptureErrc becomes an error_code through make_error_code(),
 * and the category supplies its text. The per-stream size limit is computed here too.
 */
#include "testkit/process/capture_error.hpp"

#include <string>
#include <utility>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/usable_memory.hpp"

namespace testkit {
namespace {

// With 32 GiB usable, for example, one stream may hold 1 GiB.
constexpr std::size_t kShareOfMemory = 32;

class CaptureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "capture"; }
  std::string message(int error) const override {
    switch (static_cast<CaptureErrc>(error)) {
      case CaptureErrc::held_open:
        return "held open " + std::to_string(kOutputGracePeriod.count()) +
               " s after the child exited";
      case CaptureErrc::too_large:
        return "more than this machine can hold";
    }
    // Reached for other values, since an error_code can carry any int.
    return "capture error " + std::to_string(error);
  }
};

}  // namespace

std::size_t capture_limit() noexcept {
  static const std::size_t limit = detail::usable_memory() / kShareOfMemory;
  return limit;
}

const std::error_category& capture_category() noexcept {
  // Categories compare by address, so every error_code must refer to this one object.
  static const CaptureCategory category;
  return category;
}

std::error_code make_error_code(CaptureErrc error) noexcept {
  return {static_cast<int>(error), capture_category()};
}

OutputHeldOpen::OutputHeldOpen(const std::string& what, CapturedRun&& captured)
    : std::system_error(CaptureErrc::held_open, what),
      captured_(std::make_shared<const CapturedRun>(std::move(captured))) {}

}  // namespace testkit
