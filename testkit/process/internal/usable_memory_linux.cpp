// On Linux the memory a process may use is also bounded by its cgroup's
// memory limit (cgroup_memory_linux.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "testkit/process/internal/cgroup_memory_linux.hpp"
#include "testkit/process/internal/usable_memory.hpp"
#include "testkit/process/internal/usable_memory_posix.hpp"

namespace testkit {
namespace {

// A container's or CI job's share of the machine: beyond it the kernel's
// out-of-memory killer ends the process before any allocation fails.
std::size_t cgroup_limit(const std::filesystem::path& root) noexcept {
  try {
    if (const auto limit = detail::cgroup_memory_limit(root); limit) {
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(*limit, std::numeric_limits<std::size_t>::max()));
    }
  } catch (...) {
    // Files that cannot be read set no limit.
  }
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

std::size_t detail::usable_memory(const std::filesystem::path& cgroup_root) noexcept {
  return std::min(posix_memory_limits(), cgroup_limit(cgroup_root));
}

std::size_t detail::usable_memory() noexcept { return usable_memory("/"); }

}  // namespace testkit
