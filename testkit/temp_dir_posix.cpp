#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd_posix.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

fs::path system_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
}

// Deleting a tree that a child may have made read-only in part. Every step
// goes through a descriptor of the directory it works in and never follows a
// symbolic link, so nothing outside the tree is touched; whatever still
// cannot be deleted stays.

UniqueFd open_directory(int parent, const char* name) noexcept {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool is_directory(int parent, const char* name) noexcept {
  struct stat info {};
  return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Listing, entering and changing a directory are what deletion needs of it.
void grant_owner_access(int directory) noexcept {
  struct stat info {};
  if (::fstat(directory, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(directory, (info.st_mode & 07777) | S_IRWXU);
  }
}

// For a directory that cannot even be opened for listing; fchmodat() refuses
// to act through a symbolic link.
void grant_owner_access(int parent, const char* name) noexcept {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    ::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
}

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

void remove_entry(int parent, const char* name);

void remove_directory(int parent, const char* name) {
  UniqueFd directory = open_directory(parent, name);
  if (!directory.is_open() && errno == EACCES) {
    grant_owner_access(parent, name);
    directory = open_directory(parent, name);
  }
  if (!directory.is_open()) return;
  grant_owner_access(directory.get());
  for (const std::string& entry : entry_names(directory.get())) {
    remove_entry(directory.get(), entry.c_str());
  }
  directory.close();
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_entry(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0) return;
  if (is_directory(parent, name)) remove_directory(parent, name);
}

}  // namespace

TempDir TempDir::create() {
  // mkdtemp() draws the six characters from A-Z, a-z and 0-9, creates the
  // directory with mode 0700 and retries on a name that is taken, so the
  // directory is always fresh and private.
  const std::string pattern = (system_temp_directory() / ".tmpXXXXXX").native();
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) {
    // What mkdtemp() left in the buffer is unspecified; the pattern says
    // where it tried, the same on every run.
    const int error = errno;
    throw std::system_error(error, std::generic_category(),
                            "cannot create temporary directory " + pattern);
  }
  return TempDir(fs::absolute(path));
}

void TempDir::release() noexcept {
  if (path_.empty() || keep_) return;
  const UniqueFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open()) return;
  try {
    remove_entry(parent.get(), path_.filename().c_str());
  } catch (const std::bad_alloc&) {
    // Out of memory for the names: what is left stays, like anything else
    // that cannot be deleted.
  }
}

}  // namespace testkit
