/*
 * Divides usable_memory() by a fixed share, so 64 GiB allows 2 GiB per stream.
 */
#include "testkit/process/internal/capture_limit.hpp"

namespace testkit {
namespace {

constexpr std::size_t kShareOfMemory = 32;

}  // namespace

std::size_t capture_limit() noexcept {
  static const std::size_t limit = detail::usable_memory() / kShareOfMemory;
  return limit;
}

}  // namespace testkit
