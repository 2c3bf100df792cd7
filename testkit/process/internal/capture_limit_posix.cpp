#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "testkit/process/internal/capture_limit.hpp"

#ifdef __linux__
#include "testkit/system/cgroup_memory.hpp"
#endif

namespace testkit {
namespace {

constexpr std::size_t kShareOfMemory = 32;

std::size_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

std::size_t resource_limit(int resource) noexcept {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A container's or CI job's share of the machine: beyond it the kernel's
// out-of-memory killer ends the process before any allocation fails.
std::size_t cgroup_limit() noexcept {
#ifdef __linux__
  try {
    if (const auto limit = detail::cgroup_memory_limit("/"); limit) {
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(*limit, std::numeric_limits<std::size_t>::max()));
    }
  } catch (...) {
    // Files that cannot be read set no limit.
  }
#endif
  return std::numeric_limits<std::size_t>::max();
}

std::size_t usable_memory() noexcept {
  return std::min(
      {physical_memory(), resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA), cgroup_limit()});
}

}  // namespace

std::size_t capture_limit() noexcept {
  static const std::size_t limit = usable_memory() / kShareOfMemory;
  return limit;
}

}  // namespace testkit
