#include <windows.h>

#include <string>
#include <utility>

#include "testkit/system/internal/output_destination.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace testkit::detail {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

// Reparse points are followed as CreateFileW follows them, by opening what
// the name stands for.
OutputDestination output_destination(const fs::path& path) {
  const UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_open()) {
    const DWORD error = ::GetLastError();
    // A link that leads nowhere is followed in place, where CreateFileW makes
    // the file it points to.
    const bool nothing_there = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {path,
            nothing_there && !is_reparse_point(path) ? OutputKind::absent : OutputKind::other};
  }
  // Devices (NUL, CON) and pipes.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return {path, OutputKind::other};
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(file.get(), &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {path, OutputKind::other};
  }
  fs::path final = final_path(file.get());
  if (final.empty()) return {path, OutputKind::other};
  return {std::move(final), OutputKind::regular};
}

OutputHandle open_in_place(OutputDestination& destination, const fs::path& named) {
  // As GoogleTest's fopen(..., "w") opens it: made, or truncated.
  UniqueHandle file(::CreateFileW(destination.path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_open()) throw_last_error("cannot create " + path_text(named));
  return file;
}

void close_written(OutputHandle& file, const fs::path& named) {
  if (::CloseHandle(file.release()) == 0) throw_last_error("cannot close " + path_text(named));
}

// CreateFileW follows a link that leads nowhere only when it writes.
void remove_made(const OutputDestination& /*destination*/) noexcept {}

}  // namespace testkit::detail
