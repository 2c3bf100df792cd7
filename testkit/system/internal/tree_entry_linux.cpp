// Entries read with statx(), which names the mount since Linux 5.8. On an
// older kernel the mount id comes from name_to_handle_at() (2.6.39), or, on
// a file system that gives no file handles, from the mnt_id line of
// /proc/self/fdinfo (3.15). The three report the same id. Where none of them
// answers, the mount stays unknown, which no other entry's matches: the
// device is never taken for it, since a bind mount of the same file system
// has the same one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID;

// The mount id of the entry `name` of `dirfd` (or of `dirfd` itself, with
// AT_EMPTY_PATH) by its file handle. The kernel reports it whether or not
// the handle fits.
std::optional<std::uint64_t> handle_mount(int dirfd, const char* name, int flags) noexcept {
  union {
    struct file_handle handle;
    char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buffer{};
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(dirfd, name, &buffer.handle, &mount, flags & AT_EMPTY_PATH) != 0 &&
      errno != EOVERFLOW) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(mount);
}

// The mnt_id line of the fdinfo of `fd`.
std::optional<std::uint64_t> fdinfo_mount(int fd) noexcept {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
  if (!info.is_open()) return std::nullopt;
  char text[1024];
  ssize_t n = 0;
  while ((n = ::read(info.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  const std::string_view lines(text, static_cast<std::size_t>(n));
  constexpr std::string_view kKey = "mnt_id:";
  const std::size_t at = lines.find(kKey);
  if (at == std::string_view::npos || (at != 0 && lines[at - 1] != '\n')) return std::nullopt;
  std::size_t begin = at + kKey.size();
  while (begin < lines.size() && (lines[begin] == ' ' || lines[begin] == '\t')) ++begin;
  std::uint64_t mount = 0;
  const auto [end, error] =
      std::from_chars(lines.data() + begin, lines.data() + lines.size(), mount);
  if (error != std::errc() || end == lines.data() + begin) return std::nullopt;
  return mount;
}

// The mount of the entry `name` of `dirfd` where statx() did not name it.
std::optional<std::uint64_t> mount_without_statx(int dirfd, const char* name, int flags) noexcept {
  if (std::optional<std::uint64_t> mount = handle_mount(dirfd, name, flags)) return mount;
  if ((flags & AT_EMPTY_PATH) != 0) return fdinfo_mount(dirfd);
  // O_PATH opens a symbolic link itself, and any other entry without
  // reading it or needing permission to.
  const UniqueFd entry(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.is_open()) return std::nullopt;
  return fdinfo_mount(entry.get());
}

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
  const std::optional<std::uint64_t> mount = names_the_mount(info)
                                                 ? std::optional<std::uint64_t>(info.stx_mnt_id)
                                                 : mount_without_statx(dirfd, name, flags);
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
  const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) return false;
  const std::optional<TreeEntry> entry = look_at(root.get());
  return entry && entry->mount;
}

}  // namespace testkit::detail
