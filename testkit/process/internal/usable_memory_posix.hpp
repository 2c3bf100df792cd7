// The memory limits that every POSIX system puts on a process.
#pragma once

#include <cstddef>

namespace testkit::detail {

// The least of the machine's physical memory and of this process's
// address-space and data limits, the largest size_t when none is set.
std::size_t posix_memory_limits() noexcept;

}  // namespace testkit::detail
