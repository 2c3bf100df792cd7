// The errors of the Win32 calls, as exceptions.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>

namespace testkit {

// The system's error for `code`, whose text says what was being done; the
// standard library maps the common Win32 codes to their std::errc conditions.
[[noreturn]] inline void throw_win32_error(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

[[noreturn]] inline void throw_last_error(const std::string& what) {
  throw_win32_error(::GetLastError(), what);
}

}  // namespace testkit
