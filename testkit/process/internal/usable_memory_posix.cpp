/*
 * Takes the smallest of physical memory and two resource limits, where a source that fails or is
 * unlimited yields the largest size_t and so drops out.
 */
#include "testkit/process/internal/usable_memory_posix.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace testkit {
namespace {

std::size_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 for a value it cannot give, which must not reach the unsigned casts.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

std::size_t resource_limit(int resource) noexcept {
  rlimit limit{};
  // The soft limit counts, since that is the one the kernel enforces.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t detail::posix_memory_limits() noexcept {
  return std::min({physical_memory(), resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA)});
}

}  // namespace testkit
