#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/internal/tree_removal.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

fs::path system_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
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

void TempDir::remove() {
  if (path_.empty() || keep_) return;
  const fs::path path = std::exchange(path_, {});
  const fs::path parent = path.parent_path();
  const UniqueFd held(detail::open_to_look_in(parent.c_str()));
  if (!held.is_open()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open " + parent.native() + " to delete " + path.native());
  }
  detail::remove_tree(held.get(), path.filename().c_str(), path.native());
}

// Also how an interrupted case's home goes (see testkit/process/interrupt.hpp).
void TempDir::release() noexcept {
  try {
    remove();
  } catch (...) {
    // What stays, stays.
  }
}

}  // namespace testkit
