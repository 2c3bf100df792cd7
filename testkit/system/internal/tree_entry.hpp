// What deleting a tree needs to know of one of its entries, read without
// following a symbolic link: its type and permissions, which file it is, and
// which mount it lies on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace testkit::detail {

struct TreeEntry {
  mode_t mode;
  dev_t device;
  ino_t inode;
  // Equal for two entries on the same mount. A bind mount of a directory of
  // the same file system has the same device, so where the system tells
  // mounts apart (Linux: statx()'s mount id) this is the mount; elsewhere it
  // is the device.
  std::uint64_t mount;

  bool same_file(const TreeEntry& other) const noexcept {
    return device == other.device && inode == other.inode && mount == other.mount;
  }
};

// The entry `name` of the directory `parent`, or nothing when it cannot be
// read. One definition per system: tree_entry_linux.cpp, tree_entry_portable.cpp.
std::optional<TreeEntry> look_at(int parent, const char* name) noexcept;

// The file that `fd` refers to.
std::optional<TreeEntry> look_at(int fd) noexcept;

// Whether TreeEntry::mount tells a bind mount from the file system it shows.
bool tells_bind_mounts_apart() noexcept;

}  // namespace testkit::detail
