// Entries read with statx(), which names the mount (since Linux 5.8). On an
// older kernel the device stands for the mount, as on other systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "testkit/system/internal/tree_entry.hpp"

namespace testkit::detail {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID;

// Whether `info` names its mount. qemu's user mode (7.2) passes the kernel's
// STATX_MNT_ID on but not the id itself, which it leaves 0: every entry would
// then seem to lie on one mount, a bind mount's too.
bool names_the_mount(const struct statx& info) noexcept {
  return (info.stx_mask & STATX_MNT_ID) != 0 && info.stx_mnt_id != 0;
}

std::optional<TreeEntry> statx_entry(int dirfd, const char* name, int flags) noexcept {
  struct statx info {};
  // AT_NO_AUTOMOUNT: an automount point is left as it is, never mounted.
  if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &info) != 0) {
    return std::nullopt;
  }
  const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
  const std::uint64_t mount =
      names_the_mount(info) ? info.stx_mnt_id : static_cast<std::uint64_t>(device);
  return TreeEntry{info.stx_mode, device, info.stx_ino, mount};
}

}  // namespace

std::optional<TreeEntry> look_at(int parent, const char* name) noexcept {
  return statx_entry(parent, name, 0);
}

std::optional<TreeEntry> look_at(int fd) noexcept { return statx_entry(fd, "", AT_EMPTY_PATH); }

int open_to_look_in(const char* path) noexcept {
  return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool looks_in_unreadable_directories() noexcept { return true; }

bool tells_bind_mounts_apart() noexcept {
  struct statx info {};
  return ::statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &info) == 0 && names_the_mount(info);
}

}  // namespace testkit::detail
