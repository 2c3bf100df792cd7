#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/internal/tree_removal.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {
namespace {

// Directories of the walk kept open at once, counted from the deepest. The
// ones above are opened again through ".." on the way back up.
constexpr std::size_t kOpenLevels = 16;

UniqueFd open_directory(int parent, const char* name) noexcept {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Listing, entering and changing a directory are what deletion needs of it.
bool lacks_owner_access(mode_t mode) noexcept { return (mode & S_IRWXU) != S_IRWXU; }

// The names are read before anything is deleted: a directory's listing while
// it changes is unspecified.
std::vector<std::string> entry_names(int directory) {
  std::vector<std::string> names;
  const int listed = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return names;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// One directory on the way down.
struct Level {
  UniqueFd fd;  // closed when kOpenLevels deeper ones are open
  std::string name;
  TreeEntry entry;
  std::vector<std::string> pending;  // names not yet deleted
};

class Walk {
 public:
  Walk(int parent, std::uint64_t mount) noexcept : parent_(parent), mount_(mount) {}

  // Opens the directory `name` of the deepest level (or of the parent) and
  // lists it, if it is a directory of the tree's mount; otherwise it stays.
  bool enter(const char* name) {
    const int at = levels_.empty() ? parent_ : levels_.back().fd.get();
    const std::optional<TreeEntry> seen = look_at(at, name);
    if (!seen || !S_ISDIR(seen->mode) || seen->mount != mount_) return false;
    UniqueFd fd = open_directory(at, name);
    if (!fd.is_open() && errno == EACCES) {
      ::fchmodat(at, name, (seen->mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
      fd = open_directory(at, name);
    }
    if (!fd.is_open()) return false;
    // The entry may have been replaced between the look and the open.
    const std::optional<TreeEntry> opened = look_at(fd.get());
    if (!opened || !opened->same_file(*seen)) return false;
    if (lacks_owner_access(opened->mode)) ::fchmod(fd.get(), (opened->mode & 07777) | S_IRWXU);
    std::vector<std::string> names = entry_names(fd.get());
    levels_.push_back(Level{std::move(fd), name, *opened, std::move(names)});
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - kOpenLevels - 1].fd.close();
    return true;
  }

  // Deletes what is left to delete, deepest first.
  void run() {
    while (!levels_.empty()) {
      Level& deepest = levels_.back();
      if (deepest.pending.empty()) {
        if (!leave()) return;
        continue;
      }
      const std::string name = std::move(deepest.pending.back());
      deepest.pending.pop_back();
      if (::unlinkat(deepest.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        enter(name.c_str());
      }
    }
  }

 private:
  // Removes the deepest directory, now empty as far as it could be emptied.
  // Returns false when its parent cannot be found again for certain.
  bool leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    int at = parent_;
    if (!levels_.empty()) {
      Level& up = levels_.back();
      if (!up.fd.is_open()) {
        up.fd = UniqueFd(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::optional<TreeEntry> reopened =
            up.fd.is_open() ? look_at(up.fd.get()) : std::nullopt;
        // Moved away meanwhile: ".." is no longer the directory walked through.
        if (!reopened || !reopened->same_file(up.entry)) return false;
      }
      at = up.fd.get();
    }
    done.fd.close();
    ::unlinkat(at, done.name.c_str(), AT_REMOVEDIR);
    return true;
  }

  int parent_;
  std::uint64_t mount_;
  std::vector<Level> levels_;
};

}  // namespace

void remove_tree(int parent, const char* name) noexcept {
  if (::unlinkat(parent, name, 0) == 0) return;
  const std::optional<TreeEntry> where = look_at(parent);
  if (!where) return;
  try {
    Walk walk(parent, where->mount);
    if (walk.enter(name)) walk.run();
  } catch (const std::bad_alloc&) {
    // Out of memory for the names: what is left stays, like anything else
    // that cannot be deleted.
  }
}

}  // namespace testkit::detail
