// The memory a POSIX process may use: the least of the machine's physical
// memory, of the process's address-space and data limits and, on Linux, of
// its cgroup's memory limit (see cgroup_memory.hpp).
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

}  // namespace

std::size_t detail::usable_memory() noexcept {
  return std::min(
      {physical_memory(), resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA), cgroup_limit()});
}

}  // namespace testkit
