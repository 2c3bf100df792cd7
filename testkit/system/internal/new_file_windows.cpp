#include <windows.h>

#include <utility>

#include "testkit/system/internal/new_file.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace testkit::detail {
namespace {

namespace fs = std::filesystem;

// The failures that writing in place may overcome.
bool refusal(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

}  // namespace

NewFile::~NewFile() {
  file_.close();
  if (!path_.empty()) ::DeleteFileW(path_.c_str());
}

Creation NewFile::create(fs::path name) {
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT fails on any name that
  // exists, a link included, and follows none.
  file_ =
      UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file_.is_open()) {
    path_ = std::move(name);
    return Creation::made;
  }
  error_ = ::GetLastError();
  if (error_ == ERROR_FILE_EXISTS || error_ == ERROR_ALREADY_EXISTS) return Creation::name_taken;
  return refusal(error_) ? Creation::refused : Creation::failed;
}

void NewFile::throw_creation_error(const std::string& what) const {
  throw_win32_error(error_, what);
}

void NewFile::append(std::string_view bytes, const fs::path& named) {
  write_all(file_.get(), bytes, named);
}

void NewFile::complete(const OutputDestination& /*destination*/, const fs::path& named) {
  // A failed close can mean lost data on some file systems, so it counts.
  if (::CloseHandle(file_.release()) == 0) throw_last_error("cannot close " + path_text(named));
}

// ReplaceFileW keeps the attributes and the access control of the file it
// replaces.
bool NewFile::replace(const OutputDestination& destination, const fs::path& named) {
  const bool moved =
      destination.kind == OutputKind::regular
          ? ::ReplaceFileW(destination.path.c_str(), path_.c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                           nullptr) != 0
          : ::MoveFileExW(path_.c_str(), destination.path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (moved) {
    path_.clear();
    return true;
  }
  const DWORD error = ::GetLastError();
  if (refusal(error)) return false;
  throw_win32_error(error, "cannot replace " + path_text(named));
}

}  // namespace testkit::detail
