/*
 * Builds an output under a temporary name and renames it over the destination. The order is
 * create, append as often as needed, complete, then replace. A non-empty path_ marks a file still
 * to be unlinked, from creation until the rename succeeds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "testkit/system/internal/new_file.hpp"
#include "testkit/system/internal/system_failure.hpp"
#include "testkit/system/internal/write_all.hpp"

namespace testkit::detail {
namespace {

namespace fs = std::filesystem;

// The failures that writing in place may overcome.
bool refusal(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG ||
         error == EBUSY;
}

}  // namespace

NewFile::~NewFile() {
  file_.close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Creation NewFile::create(fs::path name) {
  file_ =
      UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file_.is_open()) {
    // Set only on success: after EEXIST the name is someone else's file, which the destructor must
    // not unlink.
    path_ = std::move(name);
    removed_on_signal_.emplace(path_);
    return Creation::made;
  }
  error_ = errno;
  if (error_ == EEXIST) return Creation::name_taken;
  return refusal(error_) ? Creation::refused : Creation::failed;
}

void NewFile::throw_creation_error(const std::string& what) const { throw_error(error_, what); }

void NewFile::append(std::string_view bytes, const fs::path& named) {
  write_all(file_.get(), bytes, named);
}

void NewFile::complete(const OutputDestination& destination, const fs::path& named) {
  struct stat replaced {};
  if (destination.kind == OutputKind::regular && destination.opened.is_open() &&
      ::fstat(destination.opened.get(), &replaced) == 0) {
    // An owner that this process may not give stays its own.
    static_cast<void>(::fchown(file_.get(), replaced.st_uid, replaced.st_gid));
    // Comes after fchown, which can clear the set-user-ID and set-group-ID bits. The mask drops
    // the file type, so 0100644 becomes 0644.
    static_cast<void>(::fchmod(file_.get(), replaced.st_mode & 07777));
  }
  // A failed close can mean lost data on some file systems, so it counts.
  if (::close(file_.release()) != 0) throw_error(errno, "cannot close " + named.native());
}

bool NewFile::replace(const OutputDestination& destination, const fs::path& named) {
  if (::rename(path_.c_str(), destination.path.c_str()) == 0) {
    // The temporary name no longer exists, so neither the destructor nor a signal has anything
    // left to remove.
    path_.clear();
    removed_on_signal_.reset();
    return true;
  }
  // path_ stays set, so the temporary file still goes with this object while the caller writes in
  // place.
  if (refusal(errno)) return false;
  throw_error(errno, "cannot replace " + named.native());
}

}  // namespace testkit::detail
