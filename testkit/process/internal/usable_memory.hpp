// The memory this process may use, which bounds a run's capture
// (capture_limit() in capture_error.hpp).
#pragma once

#include <cstddef>

namespace testkit::detail {

// The least of the limits that the system puts on this process's memory, the
// largest size_t when none is set. Each system reads its own
// (usable_memory_linux.cpp, usable_memory_portable.cpp,
// usable_memory_windows.cpp).
std::size_t usable_memory() noexcept;

}  // namespace testkit::detail
