// A fresh, private directory in the system's temporary directory, deleted with
// everything below it when its owner goes.
#pragma once

#include <filesystem>

namespace testkit {

class TempDir {
 public:
  // Creates "<tmp>/.tmpXXXXXX" (six of A-Z, a-z, 0-9), never reusing an
  // existing entry. On POSIX <tmp> is $TMPDIR when set and not empty, else
  // /tmp, and the directory has mode 0700. On Windows <tmp> is the current
  // user's temporary directory as GetTempPathW() reports it (from TMP, TEMP
  // or USERPROFILE, the first that is set), made absolute; its access
  // control keeps other users out. Throws std::system_error naming the path
  // and the variable it came from on failure: "cannot create temporary
  // directory /gone/.tmpXXXXXX (from TMPDIR): No such file or directory".
  static TempDir create();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  // Deletes the tree as remove() does, and ignores every error. An
  // interrupted case's home goes this way too (see
  // testkit/process/interrupt.hpp).
  ~TempDir();

  // Deletes the tree now, without following symbolic links or entering
  // another mount (a mount point, what lies under it and the directories
  // that hold it stay), giving the owner back the access to directories that
  // deletion needs, whatever its depth; on POSIX it needs no permission to
  // read the directory that holds the tree where the system allows
  // (Linux). What cannot be deleted stays with the directories that hold it,
  // and everything else goes; then std::system_error is thrown naming the
  // first path that stayed: a directory that cannot be opened or listed is
  // never taken for an empty one. Either way the owner holds no directory
  // afterwards.
  void remove();

  const std::filesystem::path& path() const noexcept { return path_; }
  // With `keep` on, the directory is left in place on release.
  void keep(bool on) noexcept { keep_ = on; }

 private:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  void release() noexcept;

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace testkit
