// The new file that replaces a regular output file whole (see
// output_file.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/system/internal/output_destination.hpp"

#ifdef _WIN32
#include "testkit/system/unique_handle_windows.hpp"
#else
#include <optional>

#include "testkit/system/removed_on_signal_posix.hpp"
#include "testkit/system/unique_fd_posix.hpp"
#endif

namespace testkit::detail {

enum class Creation {
  made,
  name_taken,  // something is there already: another name may do
  refused,     // the folder is closed to this process, or the name too long
  failed,
};

// A new file, removed with this object unless it took another's place: the
// one owner of an output's temporary file, which nothing else removes but,
// on POSIX, a signal that ends the process meanwhile.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Makes the file `name`, exclusively and following no link.
  Creation create(std::filesystem::path name);
  // Throws the error of the last creation that did not make the file.
  [[noreturn]] void throw_creation_error(const std::string& what) const;

  // Writes all of `bytes` after what was written before. Throws
  // std::system_error naming `named` on failure.
  void append(std::string_view bytes, const std::filesystem::path& named);
  // Gives the file what a regular file at the destination has that this
  // process may give (on POSIX its owner and its permissions; on Windows
  // replace() keeps its attributes and access control) and closes it. Throws
  // std::system_error naming `named` on failure.
  void complete(const OutputDestination& destination, const std::filesystem::path& named);

  // Puts the file in the destination's place. False when the destination
  // cannot be replaced but may be written in place (a mount point, a file
  // held open or owned by another); throws std::system_error naming `named`
  // on any other failure.
  bool replace(const OutputDestination& destination, const std::filesystem::path& named);

 private:
#ifdef _WIN32
  UniqueHandle file_;
  DWORD error_ = 0;
#else
  UniqueFd file_;
  int error_ = 0;
#endif
  std::filesystem::path path_;
#ifndef _WIN32
  // From the file's creation until it takes the destination's place.
  std::optional<RemovedOnSignal> removed_on_signal_;
#endif
};

}  // namespace testkit::detail
