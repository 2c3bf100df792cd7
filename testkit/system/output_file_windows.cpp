#include <windows.h>

#include <string>
#include <system_error>

#include "testkit/system/files.hpp"
#include "testkit/system/internal/temporary_name.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/output_file.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The attempts at a new name: another process has to guess 64 random bits to
// take one first.
constexpr int kMostNames = 8;

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(L".");
}

enum class Kind { absent, regular, other };

struct Destination {
  fs::path path;  // where the bytes go, every reparse point followed
  Kind kind;
};

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path of an open file with every reparse point followed; empty when the
// system cannot say.
fs::path final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // the size needed, its terminating null included
  }
}

// What `path` stands for, reparse points followed as CreateFileW follows
// them. Whatever cannot be looked at is written to as it is, and the attempt
// says why.
Destination destination_of(const fs::path& path) {
  const UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_open()) {
    const DWORD error = ::GetLastError();
    // A link that leads nowhere is followed in place, where CreateFileW makes
    // the file it points to.
    const bool nothing_there = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {path, nothing_there && !is_reparse_point(path) ? Kind::absent : Kind::other};
  }
  // Devices (NUL, CON) and pipes.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return {path, Kind::other};
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(file.get(), &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {path, Kind::other};
  }
  fs::path final = final_path(file.get());
  if (final.empty()) return {path, Kind::other};
  return {std::move(final), Kind::regular};
}

// The failures of making or moving a file beside the destination that writing
// in place may overcome: the folder is closed to this process, or the name
// too long, or the destination held open by another.
bool in_place_may_do(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// A new file beside the destination, deleted with this object unless it
// took the destination's place.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    file_.close();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }

  // Makes the file; false when in_place_may_do() the failure.
  bool make_beside(const fs::path& destination) {
    DWORD error = 0;
    for (int attempt = 0; attempt < kMostNames; ++attempt) {
      fs::path name = detail::temporary_name_beside(destination);
      // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT fails on any name that
      // exists, a link included, and follows none.
      file_ = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
      if (file_.is_open()) {
        path_ = std::move(name);
        return true;
      }
      error = ::GetLastError();
      if (in_place_may_do(error)) return false;
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    throw_win32_error(error, "cannot create a file beside " + path_text(destination));
  }

  void write(std::string_view bytes, const fs::path& named) {
    detail::write_all(file_.get(), bytes, named);
    // A failed close can mean lost data on some file systems, so it counts.
    if (::CloseHandle(file_.release()) == 0) throw_last_error("cannot close " + path_text(named));
  }

  // Puts the file in the destination's place, which keeps the attributes and
  // the access control of a file it replaces; false when in_place_may_do()
  // the failure.
  bool replace(const Destination& destination, const fs::path& named) {
    const bool moved =
        destination.kind == Kind::regular
            ? ::ReplaceFileW(destination.path.c_str(), path_.c_str(), nullptr,
                             REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                             nullptr, nullptr) != 0
            : ::MoveFileExW(path_.c_str(), destination.path.c_str(), MOVEFILE_REPLACE_EXISTING) !=
                  0;
    if (moved) {
      path_.clear();
      return true;
    }
    const DWORD error = ::GetLastError();
    if (in_place_may_do(error)) return false;
    throw_win32_error(error, "cannot replace " + path_text(named));
  }

 private:
  UniqueHandle file_;
  fs::path path_;
};

void replace_whole(const Destination& destination, const fs::path& path, std::string_view bytes) {
  if (destination.kind == Kind::absent) fs::create_directories(folder_of(destination.path));
  Replacement replacement;
  if (replacement.make_beside(destination.path)) {
    replacement.write(bytes, path);
    if (replacement.replace(destination, path)) return;
  }
  write_file(path, bytes);
}

}  // namespace

void write_output_file(const fs::path& path, std::string_view bytes) {
  const Destination destination = destination_of(path);
  if (destination.kind == Kind::other) {
    write_file(path, bytes);
  } else {
    replace_whole(destination, path, bytes);
  }
}

}  // namespace testkit
