// What the project's tests and their stand-ins need to know of the system
// they run on: where its temporary directory is set, its environment as
// text, a file name that is no text, and the parent process.
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "testkit/text/wtf8.hpp"
#else
extern char** environ;
#endif

namespace platform_support {

// The variable that moves the system's temporary directory: GetTempPathW
// looks at TMP first.
#ifdef _WIN32
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif

// This process's environment as "name=value" assignments, in the system's
// order; on Windows as WTF-8 (see wtf8.hpp), the hidden "=C:" entries left
// out.
inline std::vector<std::string> environment_assignments() {
  std::vector<std::string> assignments;
#ifdef _WIN32
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view assignment(entry);
    if (!assignment.starts_with(L'=')) {
      assignments.push_back(testkit::wtf8_from_utf16(assignment));
    }
    entry += assignment.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) assignments.emplace_back(*entry);
#endif
  return assignments;
}

// A file name that the system takes but that is not valid text: bytes that
// are not UTF-8 on POSIX, an unpaired surrogate on Windows.
inline std::filesystem::path name_that_is_not_text() {
#ifdef _WIN32
  return std::filesystem::path(std::wstring(L"z\xD800"));
#else
  return std::filesystem::path("z\xFF\xFE");
#endif
}

// Whether a file named outside ASCII can be made in `dir`: always on POSIX,
// where a name is bytes; on Windows as wine runs it, only where the host's
// locale maps such names (a UTF-8 one).
inline bool names_outside_ascii_can_be_made(const std::filesystem::path& dir) {
#ifdef _WIN32
  const std::filesystem::path probe = dir / std::wstring(L"z\u00E4");
  if (::CreateDirectoryW(probe.c_str(), nullptr) == 0) return false;
  ::RemoveDirectoryW(probe.c_str());
#else
  (void)dir;
#endif
  return true;
}

// The pid of the process that started this one.
inline long parent_pid() {
#ifdef _WIN32
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  long parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = static_cast<long>(entry.th32ParentProcessID);
  }
  ::CloseHandle(snapshot);
  return parent;
#else
  return static_cast<long>(::getppid());
#endif
}

// Whether `name` is the name of a temporary home: ".tmp" and six letters or
// digits.
inline bool is_temp_home_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                4) == std::string_view::npos;
}

}  // namespace platform_support
