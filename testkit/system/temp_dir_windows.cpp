// Temporary directories on Windows: created in the directory that the system
// reports for the current user (GetTempPathW: TMP, TEMP, USERPROFILE, in this
// order), whose access control already keeps other users out; deleted with a
// walk of its own that never enters a junction or a symbolic link.
#include <windows.h>

#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/system/environment.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

// Names drawn uniformly from 62^6; a name that is taken is drawn again, as
// mkdtemp() does, and only this many times before the directory counts as
// unusable.
constexpr int kNameAttempts = 100;
constexpr std::wstring_view kAlphanumerics =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Where GetTempPathW() took its answer from, as a message says it: the first
// of TMP, TEMP and USERPROFILE that is set, in the order it looks at them.
// Reading them changes the last error, so a caller takes that first.
std::string temp_origin() {
  for (const std::string_view name : {"TMP", "TEMP", "USERPROFILE"}) {
    const EnvValue value = get_env(name);
    if (value.kind != EnvValue::Kind::absent && !value.bytes.empty()) {
      return " (from " + std::string(name) + ")";
    }
  }
  return " (TMP, TEMP and USERPROFILE are not set)";
}

[[noreturn]] void throw_temp_error(DWORD error, const std::string& what) {
  throw_win32_error(error, what + temp_origin());
}

std::wstring full_path(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD written =
      needed == 0 ? 0 : ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) {
    const DWORD error = ::GetLastError();
    throw_temp_error(error, "cannot resolve temporary directory " + shown_path(path));
  }
  full.resize(written);
  return full;
}

fs::path system_temp_directory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) {
    const DWORD error = ::GetLastError();
    throw_temp_error(error, "cannot find the temporary directory");
  }
  return fs::path(full_path(std::wstring(buffer, length)));
}

std::wstring random_name() {
  static thread_local std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumerics.size() - 1);
  std::wstring name = L".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphanumerics[pick(source)];
  return name;
}

// The extended form (\\?\C:\... or \\?\UNC\server\...) of an absolute path,
// which Win32 takes as it is, beyond MAX_PATH: a tool under test may nest
// deeper than that.
std::wstring extended(const std::wstring& absolute) {
  if (absolute.starts_with(LR"(\\?\)")) return absolute;
  if (absolute.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + absolute.substr(2);
  return LR"(\\?\)" + absolute;
}

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) noexcept : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (is_open()) ::FindClose(handle_);
  }
  HANDLE get() const noexcept { return handle_; }
  bool is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_directory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Windows refuses to delete read-only entries. The attributes of a link are
// left alone: changing them could reach its target.
void make_writable(const std::wstring& path, DWORD attributes) noexcept {
  if (is_link(attributes) || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
  const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
}

// A junction or a symbolic link is a reparse point, and removing one removes
// the link alone, whatever it points at: such a directory is removed like an
// empty one, never entered.
void remove_leaf(const std::wstring& path, DWORD attributes) noexcept {
  make_writable(path, attributes);
  if (is_directory(attributes)) {
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::DeleteFileW(path.c_str());
  }
}

// Deletes the tree at `root` depth first, with the directories still to empty
// on a heap stack: a tool under test may nest deeper than a thread's stack
// would follow. Entries that cannot be deleted stay, silently.
void remove_tree(const std::wstring& root, DWORD attributes) {
  if (is_link(attributes) || !is_directory(attributes)) {
    remove_leaf(root, attributes);
    return;
  }
  struct Directory {
    std::wstring path;
    bool emptied;
  };
  make_writable(root, attributes);
  std::vector<Directory> pending{{root, false}};
  while (!pending.empty()) {
    if (pending.back().emptied) {
      ::RemoveDirectoryW(pending.back().path.c_str());
      pending.pop_back();
      continue;
    }
    pending.back().emptied = true;
    const std::wstring directory = pending.back().path;
    WIN32_FIND_DATAW entry;
    const FindHandle find(::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr,
                                             FIND_FIRST_EX_LARGE_FETCH));
    if (!find.is_open()) continue;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = directory + L"\\" + std::wstring(name);
      if (is_directory(entry.dwFileAttributes) && !is_link(entry.dwFileAttributes)) {
        make_writable(path, entry.dwFileAttributes);
        pending.push_back({std::move(path), false});
      } else {
        remove_leaf(path, entry.dwFileAttributes);
      }
    } while (::FindNextFileW(find.get(), &entry) != 0);
  }
}

std::string cannot_create(const fs::path& base) {
  return "cannot create temporary directory " + shown_path(base / ".tmpXXXXXX");
}

}  // namespace

TempDir TempDir::create() {
  const fs::path base = system_temp_directory();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path path = base / random_name();
    if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return TempDir(std::move(path));
    if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS) {
      throw_temp_error(error, cannot_create(base));
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          cannot_create(base) + temp_origin());
}

void TempDir::remove() {
  if (path_.empty() || keep_) return;
  const fs::path path = std::exchange(path_, {});
  const std::wstring root = extended(path.native());
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  remove_tree(root, attributes);
  if (::GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
    throw std::system_error(std::make_error_code(std::errc::directory_not_empty),
                            "cannot delete " + path_text(path));
  }
}

}  // namespace testkit
