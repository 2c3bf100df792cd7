#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "testkit/system/files.hpp"
#include "testkit/system/internal/temporary_name.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/output_file.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// As many links as Linux follows in one path before it gives up.
constexpr int kMostLinks = 40;

// The attempts at a new name: another process has to guess 64 random bits to
// take one first.
constexpr int kMostNames = 8;

[[noreturn]] void throw_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// While it lives, a write that the file size limit stops fails with EFBIG,
// which the caller reports, instead of ending the process by SIGXFSZ with its
// output cut short. Only for that while: the programs it starts later would
// inherit an ignored signal.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
  // A SIGXFSZ raised meanwhile was discarded, not kept pending.
  ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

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

enum class Kind { absent, regular, other };

struct Destination {
  fs::path path;  // where the bytes go, every link followed
  Kind kind;
  struct stat status;  // of a regular file
};

Destination destination_of(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    // Whatever keeps a name from being looked at keeps it from being written
    // to as well, and the attempt says why.
    if (::lstat(at.c_str(), &status) != 0) return {at, Kind::absent, {}};
    if (S_ISREG(status.st_mode)) return {at, Kind::regular, status};
    if (!S_ISLNK(status.st_mode) || names_a_descriptor(at)) return {at, Kind::other, {}};
    if (links == kMostLinks) throw_error(ELOOP, "cannot follow " + path.native());
    at = folder_of(at) / fs::read_symlink(at);
  }
}

// The failures of making or moving a file beside the destination that writing
// in place may overcome: the folder is closed to this process, or the name
// too long, or the destination a mount point.
bool in_place_may_do(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG ||
         error == EBUSY;
}

// A new file beside the destination, removed with this object unless it
// took the destination's place.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    file_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Makes the file; false when in_place_may_do() the failure.
  bool make_beside(const fs::path& destination) {
    int error = 0;
    for (int attempt = 0; attempt < kMostNames; ++attempt) {
      fs::path name = detail::temporary_name_beside(destination);
      file_ = UniqueFd(
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (file_.is_open()) {
        path_ = std::move(name);
        return true;
      }
      error = errno;
      if (in_place_may_do(error)) return false;
      if (error != EEXIST) break;
    }
    throw_error(error, "cannot create a file beside " + destination.native());
  }

  // The owner and the permissions of the file it replaces, as far as this
  // process may give them: an owner that it may not give stays its own.
  void take_over(const struct stat& replaced) {
    static_cast<void>(::fchown(file_.get(), replaced.st_uid, replaced.st_gid));
    static_cast<void>(::fchmod(file_.get(), replaced.st_mode & 07777));
  }

  void write(std::string_view bytes, const fs::path& named) {
    detail::write_all(file_.get(), bytes, named);
    // A failed close can mean lost data on some file systems, so it counts.
    if (::close(file_.release()) != 0) throw_error(errno, "cannot close " + named.native());
  }

  // Moves the file into the destination's place; false when
  // in_place_may_do() the failure.
  bool replace(const fs::path& destination, const fs::path& named) {
    if (::rename(path_.c_str(), destination.c_str()) == 0) {
      path_.clear();
      return true;
    }
    if (in_place_may_do(errno)) return false;
    throw_error(errno, "cannot replace " + named.native());
  }

 private:
  UniqueFd file_;
  fs::path path_;
};

void replace_whole(const Destination& destination, const fs::path& path, std::string_view bytes) {
  if (destination.kind == Kind::absent) fs::create_directories(folder_of(destination.path));
  Replacement replacement;
  if (replacement.make_beside(destination.path)) {
    if (destination.kind == Kind::regular) replacement.take_over(destination.status);
    replacement.write(bytes, path);
    if (replacement.replace(destination.path, path)) return;
  }
  write_file(path, bytes);
}

}  // namespace

void write_output_file(const fs::path& path, std::string_view bytes) {
  const FileSizeSignalIgnored file_size_errors;
  const Destination destination = destination_of(path);
  if (destination.kind == Kind::other) {
    write_file(path, bytes);
  } else {
    replace_whole(destination, path, bytes);
  }
}

}  // namespace testkit
