#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/internal/tree_removal.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {
namespace {

// A path of the tree in a message: a chain of a hundred thousand levels is
// shown by its two ends.
constexpr std::size_t kShownPathLength = 160;

// One open directory: the walk lists it through the same descriptor that its
// deletions go through, so that it never needs a second one for a listing.
class OpenDirectory {
 public:
  OpenDirectory() = default;
  // Takes `fd` over, open or not.
  explicit OpenDirectory(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  OpenDirectory(OpenDirectory&& other) noexcept
      : fd_(std::move(other.fd_)), stream_(std::exchange(other.stream_, nullptr)) {}
  OpenDirectory& operator=(OpenDirectory&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::move(other.fd_);
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  ~OpenDirectory() { close(); }

  int fd() const noexcept { return stream_ != nullptr ? ::dirfd(stream_) : fd_.get(); }
  bool is_open() const noexcept { return fd() >= 0; }

  // Every name but "." and "..", read before anything is deleted: a
  // directory's listing while it changes is unspecified. Returns the error
  // when the directory cannot be read to its end.
  std::error_code list(std::vector<std::string>& names) {
    if (stream_ == nullptr) {
      stream_ = ::fdopendir(fd_.get());
      if (stream_ == nullptr) return last_error();
      (void)fd_.release();  // the stream's now
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream_);
      if (entry == nullptr) return errno == 0 ? std::error_code() : last_error();
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }

  void close() noexcept {
    if (stream_ != nullptr) ::closedir(std::exchange(stream_, nullptr));
    fd_.close();
  }

 private:
  static std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

  UniqueFd fd_;
  DIR* stream_ = nullptr;
};

UniqueFd open_directory(int parent, const char* name) noexcept {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Listing, entering and changing a directory are what deletion needs of it.
bool lacks_owner_access(mode_t mode) noexcept { return (mode & S_IRWXU) != S_IRWXU; }

// One directory on the way down. Only the deepest one is open; the walk goes
// back up through "..", and makes sure that it is the directory it came from.
struct Level {
  std::string name;
  TreeEntry entry;
  std::vector<std::string> pending;  // names not yet deleted
  // A mount, or an entry that could not be deleted: so it cannot be deleted
  // either.
  bool keeps_something = false;
};

// Deletes as much of the tree as it can: an entry that cannot go (an
// immutable file, a directory that cannot be opened or listed) stays with the
// directories that hold it, and the walk goes on with the rest. The first
// such failure is thrown once the walk is done. Only a walk that cannot tell
// where it is any more stops at once.
class Walk {
 public:
  Walk(int parent, std::string_view shown_as, const TreeEntry& where)
      : parent_(parent), shown_as_(shown_as), where_(where) {}

  // Deletes the directory `name` of the deepest level (or of the parent)
  // whose deletion as a file failed with `unlink_error`, unless it lies on
  // another mount, or on one that cannot be told apart.
  void enter(const char* name, int unlink_error) {
    const int at = here();
    const std::optional<TreeEntry> seen = look_at(at, name);
    if (!seen) {
      if (errno != ENOENT) keep(errno, "cannot look at ", name);
      return;
    }
    // A mount point, of a directory or of a file, stays with what it shows.
    if (!seen->on_same_mount(where_)) {
      keep_silently();
      return;
    }
    if (!S_ISDIR(seen->mode)) return keep(unlink_error, "cannot delete ", name);
    UniqueFd fd = open_directory(at, name);
    if (!fd.is_open() && errno == EACCES) {
      ::fchmodat(at, name, (seen->mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
      fd = open_directory(at, name);
    }
    if (!fd.is_open()) return keep(errno, "cannot open ", name);
    const std::optional<TreeEntry> opened = look_at(fd.get());
    if (!opened) return keep(errno, "cannot look at ", name);
    if (!opened->same_file(*seen))
      return keep(EBUSY, "cannot delete ", name);  // replaced meanwhile
    if (lacks_owner_access(opened->mode)) ::fchmod(fd.get(), (opened->mode & 07777) | S_IRWXU);
    OpenDirectory directory(std::move(fd));
    Level level{name, *opened, {}};
    if (const std::error_code error = directory.list(level.pending)) {
      return keep(error.value(), "cannot list ", name);
    }
    if (directory_listed != nullptr) directory_listed(shown(name));
    levels_.push_back(std::move(level));
    current_ = std::move(directory);
  }

  // Deletes what is left to delete, deepest first, and throws the first
  // failure.
  void run() {
    while (!levels_.empty()) {
      Level& deepest = levels_.back();
      if (deepest.pending.empty()) {
        leave();
        continue;
      }
      const std::string name = std::move(deepest.pending.back());
      deepest.pending.pop_back();
      if (::unlinkat(here(), name.c_str(), 0) != 0 && errno != ENOENT) enter(name.c_str(), errno);
    }
    if (first_failure_) throw std::system_error(*first_failure_);
  }

 private:
  int here() const noexcept { return levels_.empty() ? parent_ : current_.fd(); }

  // Removes the deepest directory, now empty as far as it could be emptied,
  // from the one above, which becomes the deepest open one.
  void leave() {
    const Level done = std::move(levels_.back());
    levels_.pop_back();
    if (!levels_.empty()) {
      OpenDirectory up(UniqueFd(::openat(current_.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
      if (!up.is_open()) fail(errno, "cannot open the directory above ", done.name.c_str());
      const std::optional<TreeEntry> reopened = look_at(up.fd());
      // Moved away meanwhile: ".." is no longer the directory walked through.
      if (!reopened || !reopened->same_file(levels_.back().entry)) {
        fail(EBUSY, "cannot go back up from ", done.name.c_str());
      }
      current_ = std::move(up);
    } else {
      current_.close();
    }
    if (::unlinkat(here(), done.name.c_str(), AT_REMOVEDIR) == 0) return;
    if (done.keeps_something) return keep_silently();
    keep(errno, "cannot delete ", done.name.c_str());
  }

  // The entry `name` of the deepest level stays, and so does that level.
  void keep(int error, const char* what, const char* name) {
    if (!first_failure_) first_failure_.emplace(failure(error, what, name));
    keep_silently();
  }

  // The deepest level stays: it holds a mount, or what stays.
  void keep_silently() noexcept {
    if (!levels_.empty()) levels_.back().keeps_something = true;
  }

  // The path of `name` in the deepest level, as the caller knows the tree.
  std::string shown(const char* name) const {
    std::string path(shown_as_);
    for (std::size_t i = 1; i < levels_.size(); ++i) (path += '/') += levels_[i].name;
    if (!levels_.empty()) (path += '/') += name;
    if (path.size() <= 2 * kShownPathLength) return path;
    return path.substr(0, kShownPathLength) + "..." + path.substr(path.size() - kShownPathLength);
  }

  std::system_error failure(int error, const char* what, const char* name) const {
    return {error, std::generic_category(), what + shown(name)};
  }

  [[noreturn]] void fail(int error, const char* what, const char* name) const {
    throw failure(error, what, name);
  }

  int parent_;
  std::string_view shown_as_;
  TreeEntry where_;
  std::optional<std::system_error> first_failure_;
  std::vector<Level> levels_;
  OpenDirectory current_;  // the deepest level's
};

}  // namespace

void remove_tree(int parent, const char* name, std::string_view shown_as) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  const int unlink_error = errno;
  const std::optional<TreeEntry> where = look_at(parent);
  if (!where) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot look at the directory that holds " + std::string(shown_as));
  }
  // Without its mount nothing of the tree could be told from a bind mount
  // in it, and nothing is entered.
  if (!where->mount) {
    throw std::system_error(
        ENOTSUP, std::generic_category(),
        "cannot tell which mount the directory that holds " + std::string(shown_as) + " lies on");
  }
  Walk walk(parent, shown_as, *where);
  walk.enter(name, unlink_error);
  walk.run();
}

}  // namespace testkit::detail
