#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "testkit/system/internal/output_destination.hpp"

namespace testkit::detail {
namespace {

namespace fs = std::filesystem;

// As many links as Linux follows in one path before it gives up.
constexpr int kMostLinks = 40;

// Whether `link` is one of a process's descriptors (/proc/PID/fd/N, where
// /dev/stdout and /dev/fd/N lead on Linux; /dev/fd/N elsewhere): its text is
// made up by the system and need not name a file at all ("pipe:[1234]"), and
// opening it opens whatever the descriptor is.
bool names_a_descriptor(const fs::path& link) {
  std::error_code error;
  const fs::path folder = fs::canonical(folder_of(link), error);
  if (error) return false;
  if (folder == "/dev/fd") return true;
  auto part = folder.begin();
  return folder.filename() == "fd" && part != folder.end() && ++part != folder.end() &&
         *part == "proc";
}

}  // namespace

OutputDestination output_destination(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return {at, OutputKind::absent};
    if (S_ISREG(status.st_mode)) return {at, OutputKind::regular};
    if (!S_ISLNK(status.st_mode) || names_a_descriptor(at)) return {at, OutputKind::other};
    if (links == kMostLinks) {
      throw std::system_error(ELOOP, std::generic_category(), "cannot follow " + path.native());
    }
    at = folder_of(at) / fs::read_symlink(at);
  }
}

}  // namespace testkit::detail
