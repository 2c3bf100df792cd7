// Entries read with fstatat(): the device stands for the mount, so a bind
// mount of a directory of the same file system (Linux only; what the BSDs'
// nullfs and macOS offer shows another device) is not told apart.
#include <fcntl.h>
#include <sys/stat.h>

#include "testkit/system/internal/tree_entry.hpp"

namespace testkit::detail {
namespace {

TreeEntry entry_of(const struct stat& info) noexcept {
  return TreeEntry{info.st_mode, info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_dev)};
}

}  // namespace

std::optional<TreeEntry> look_at(int parent, const char* name) noexcept {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return entry_of(info);
}

bool tells_bind_mounts_apart() noexcept { return false; }

#ifdef O_SEARCH
int open_to_look_in(const char* path) noexcept {
  return ::open(path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
}

bool looks_in_unreadable_directories() noexcept { return true; }
#else
// Without O_SEARCH a descriptor that the *at() calls take is one open for
// reading.
int open_to_look_in(const char* path) noexcept {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool looks_in_unreadable_directories() noexcept { return false; }
#endif

std::optional<TreeEntry> look_at(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return entry_of(info);
}

}  // namespace testkit::detail
