// How much of one output stream a run may capture before it would endanger
// the machine.
#pragma once

#include <cstddef>

namespace testkit {

// A thirty-second of the memory this process may use: the least of the
// machine's physical memory, of the process's address-space and data limits
// and, on Linux, of its cgroup's memory limit (see cgroup_memory.hpp). Far beyond any realistic
// output, yet both streams together, with room to grow and the copies that decoding and a failure's
// message make of them, stay well inside that memory. Computed once.
std::size_t capture_limit() noexcept;

}  // namespace testkit
