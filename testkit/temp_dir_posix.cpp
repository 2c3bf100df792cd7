#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "testkit/temp_dir.hpp"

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

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), keep_(other.keep_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    keep_ = other.keep_;
  }
  return *this;
}

TempDir::~TempDir() { release(); }

void TempDir::release() noexcept {
  if (path_.empty() || keep_) return;
  // remove_all() removes symbolic links themselves, never what they point at.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace testkit
