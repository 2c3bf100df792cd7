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
#include <cstdint>
#include <filesystem>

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

std::size_t system_limits() noexcept {
  return std::min({physical_memory(), resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA)});
}

#ifdef __linux__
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
#endif

}  // namespace

#ifdef __linux__
std::size_t detail::usable_memory(const std::filesystem::path& cgroup_root) noexcept {
  return std::min(system_limits(), cgroup_limit(cgroup_root));
}

std::size_t detail::usable_memory() noexcept { return usable_memory("/"); }
#else
std::size_t detail::usable_memory() noexcept { return system_limits(); }
#endif

}  // namespace testkit
