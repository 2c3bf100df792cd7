#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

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

// Also how an interrupted case's home goes (see testkit/process/interrupt.hpp).
void TempDir::release() noexcept {
  if (path_.empty() || keep_) return;
  const UniqueFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open()) return;
  detail::remove_tree(parent.get(), path_.filename().c_str());
}

}  // namespace testkit
