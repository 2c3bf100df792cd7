// What deleting a tree needs to know of one of its entries, read without
// following a symbolic link: its type and permissions, which file it is, and
// which mount it lies on; and how it holds the directory that the tree lies
// in.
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
  // mounts apart (Linux: the mount id) this is the mount; elsewhere it is the
  // device. Nothing where the mount cannot be learnt: such an entry is on no
  // mount that another is known to share.
  std::optional<std::uint64_t> mount;

  bool on_same_mount(const TreeEntry& other) const noexcept {
    return mount && other.mount && *mount == *other.mount;
  }
  bool same_file(const TreeEntry& other) const noexcept {
    return device == other.device && inode == other.inode && on_same_mount(other);
  }
};

// The entry `name` of the directory `parent`, or nothing when it cannot be
// read. One definition per system: tree_entry_linux.cpp, tree_entry_portable.cpp.
std::optional<TreeEntry> look_at(int parent, const char* name) noexcept;

// The file that `fd` refers to.
std::optional<TreeEntry> look_at(int fd) noexcept;

// Opens the directory `path` for the *at() calls that delete an entry of it
// and for look_at(), or returns -1 with errno set. Where the system allows
// (Linux: O_PATH; O_SEARCH), that takes no permission to read the directory,
// only to enter it; elsewhere it is opened for reading.
int open_to_look_in(const char* path) noexcept;

// Whether open_to_look_in() opens a directory that may be entered but not read.
bool looks_in_unreadable_directories() noexcept;

// Whether TreeEntry::mount tells a bind mount from the file system it shows.
bool tells_bind_mounts_apart() noexcept;

}  // namespace testkit::detail
