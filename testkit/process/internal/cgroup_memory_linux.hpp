// The memory limit that Linux control groups put on this process: in a
// container or a CI job the limit that counts is often the cgroup's, far below
// the machine's physical memory, and going beyond it wakes the out-of-memory
// killer instead of failing an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace testkit::detail {

// The least of the limits of the cgroups that hold this process and of their
// ancestors: cgroup v2's memory.max and memory.high, v1's
// memory.limit_in_bytes. Nothing when no limit is set or none can be read.
// The cgroups are found from `root`/proc/self/cgroup and
// `root`/proc/self/mountinfo; `root` is "/" but for tests.
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

// usable_memory() with the cgroups read under `cgroup_root` in place of "/":
// for tests.
std::size_t usable_memory(const std::filesystem::path& cgroup_root) noexcept;

}  // namespace testkit::detail
