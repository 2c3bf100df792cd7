#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "testkit/system/internal/output_destination.hpp"
#include "testkit/system/internal/system_failure.hpp"

namespace testkit::detail {
namespace {

namespace fs = std::filesystem;

// As many links as Linux follows in one path before it gives up.
constexpr int kMostLinks = 40;

bool is_link(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `link` is one of a process's descriptors (/proc/PID/fd/N, where
// /dev/stdout and /dev/fd/N lead on Linux; /dev/fd/N elsewhere): opening it
// opens whatever the descriptor is, which is written as it stands.
bool names_a_descriptor(const fs::path& link) {
  std::error_code error;
  const fs::path folder = fs::canonical(folder_of(link), error);
  if (error) return false;
  if (folder == "/dev/fd") return true;
  auto part = folder.begin();
  return folder.filename() == "fd" && part != folder.end() && ++part != folder.end() &&
         *part == "proc";
}

// Whether the way from `path` to what the system opened passes through a
// process's descriptor. Only the kind of output depends on it: what is
// written is what the system opened.
bool leads_through_a_descriptor(const fs::path& path) {
  fs::path at = path;
  for (int links = 0; links < kMostLinks && is_link(at); ++links) {
    if (names_a_descriptor(at)) return true;
    std::error_code error;
    const fs::path target = fs::read_symlink(at, error);
    if (error) return false;
    at = folder_of(at) / target;
  }
  return false;
}

// Where the regular file that the system opened as `opened` lies, every link
// followed: the file to replace, so it must still be the one opened.
fs::path location_of(const fs::path& path, const struct stat& opened) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (real == nullptr) throw_error(errno, "cannot find where " + path.native() + " leads");
  fs::path location(real.get());
  struct stat found {};
  if (::stat(location.c_str(), &found) != 0 || !same_file(found, opened)) {
    throw_error(EAGAIN, "cannot find where " + path.native() + " leads: it changed meanwhile");
  }
  return location;
}

// The program that this process runs, as the system names it, where it does.
// Opened where the system can open a name without reading what it names: a
// user-mode emulator (qemu's) shows the program that it runs to an open of
// the name, and only its own to a stat(), and the kernel does not refuse to
// write that program, which the emulator reads rather than executes.
bool is_own_program(const struct stat& file) {
  for (const char* self : {"/proc/self/exe", "/proc/curproc/file"}) {
    struct stat program {};
#ifdef O_PATH
    const UniqueFd opened(::open(self, O_PATH | O_CLOEXEC));
    if (opened.is_open() && ::fstat(opened.get(), &program) == 0) return same_file(program, file);
#endif
    if (::stat(self, &program) == 0) return same_file(program, file);
  }
  return false;
}

}  // namespace

OutputDestination output_destination(const fs::path& path) {
  OutputDestination destination{path, OutputKind::absent};
  // The system follows the links, with every check it makes of them, and
  // refuses a program that is running (ETXTBSY), as GoogleTest's own open does.
  destination.opened = UniqueFd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!destination.opened.is_open()) {
    const int error = errno;
    if (error != ENOENT) throw_error(error, "cannot open " + path.native() + " for writing");
    if (!is_link(path)) return destination;
    // A link that leads nowhere: the system makes the file where it leads.
    destination.opened =
        UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    if (!destination.opened.is_open()) {
      throw_error(errno, "cannot create " + path.native() + " where it leads");
    }
    destination.made = true;
  }
  struct stat opened {};
  if (::fstat(destination.opened.get(), &opened) != 0) {
    throw_error(errno, "cannot examine " + path.native());
  }
  if (!S_ISREG(opened.st_mode) || leads_through_a_descriptor(path)) {
    destination.kind = OutputKind::other;
    return destination;
  }
  if (is_own_program(opened)) {
    throw_error(ETXTBSY, "cannot write " + path.native() + ", the program that is running");
  }
  destination.path = location_of(path, opened);
  destination.kind = OutputKind::regular;
  return destination;
}

OutputHandle open_in_place(OutputDestination& destination, const fs::path& named) {
  if (!destination.opened.is_open()) {
    UniqueFd file(::open(destination.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.is_open()) throw_error(errno, "cannot create " + named.native());
    return file;
  }
  struct stat opened {};
  if (::fstat(destination.opened.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
      ::ftruncate(destination.opened.get(), 0) != 0) {
    throw_error(errno, "cannot write " + named.native());
  }
  return std::move(destination.opened);
}

void close_written(OutputHandle& file, const fs::path& named) {
  if (::close(file.release()) != 0) throw_error(errno, "cannot close " + named.native());
}

void remove_made(const OutputDestination& destination) noexcept {
  if (!destination.made || !destination.opened.is_open()) return;
  struct stat opened {};
  struct stat there {};
  if (::fstat(destination.opened.get(), &opened) == 0 &&
      ::lstat(destination.path.c_str(), &there) == 0 && same_file(opened, there)) {
    ::unlink(destination.path.c_str());
  }
}

}  // namespace testkit::detail
