#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/internal/tree_removal.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

struct TempBase {
  fs::path path;
  const char* origin;  // where the path came from, as a message says it
};

TempBase system_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr) return {fs::path("/tmp"), "TMPDIR is not set"};
  if (*tmpdir == '\0') return {fs::path("/tmp"), "TMPDIR is empty"};
  return {fs::path(tmpdir), "from TMPDIR"};
}

}  // namespace

TempDir TempDir::create() {
  // mkdtemp() draws the six characters from A-Z, a-z and 0-9, creates the
  // directory with mode 0700 less the umask and retries on a name that is
  // taken, so the directory is always fresh and private; the mode is set
  // again, so that whoever uses it may work in it whatever the umask.
  const TempBase base = system_temp_directory();
  const fs::path pattern = base.path / ".tmpXXXXXX";
  std::string path = pattern.native();
  if (::mkdtemp(path.data()) == nullptr) {
    // What mkdtemp() left in the buffer is unspecified; the pattern says
    // where it tried, the same on every run, and the variable where to mend
    // it.
    const int error = errno;
    throw std::system_error(
        error, std::generic_category(),
        "cannot create temporary directory " + shown_path(pattern) + " (" + base.origin + ")");
  }
  TempDir made(fs::absolute(path));
  if (::chmod(path.c_str(), S_IRWXU) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot give temporary directory " + shown_path(path) + " mode 0700");
  }
  return made;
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

}  // namespace testkit
