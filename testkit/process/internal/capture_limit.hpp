// How much of one output stream a run may capture before it would endanger
// the machine.
#pragma once

#include <cstddef>

#ifdef __linux__
#include <filesystem>
#endif

namespace testkit {

// A thirty-second of the memory this process may use. Far beyond any
// realistic output, yet both streams together, with room to grow and the
// copies that decoding and a failure's message make of them, stay well inside
// that memory. Computed once.
std::size_t capture_limit() noexcept;

namespace detail {

// The memory this process may use: the least of the limits that the system
// puts on it, the largest size_t when none is set. Each system reads its own
// (usable_memory_posix.cpp, usable_memory_windows.cpp).
std::size_t usable_memory() noexcept;

#ifdef __linux__
// usable_memory() with the cgroups read under `cgroup_root` in place of "/"
// (see cgroup_memory.hpp): for tests.
std::size_t usable_memory(const std::filesystem::path& cgroup_root) noexcept;
#endif

}  // namespace detail

}  // namespace testkit
