// Ownership of one Win32 handle, and the errors of the Win32 calls.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

namespace testkit {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes over `handle`; null and INVALID_HANDLE_VALUE both mean none, since
  // Win32 calls return one or the other on failure.
  explicit UniqueHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { close(); }

  HANDLE get() const noexcept { return handle_; }
  bool is_open() const noexcept { return handle_ != nullptr; }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void close() noexcept {
    if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_ = nullptr;
};

// The system's error for `code`, whose text says what was being done; the
// standard library maps the common Win32 codes to their std::errc conditions.
[[noreturn]] inline void throw_win32_error(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

[[noreturn]] inline void throw_last_error(const std::string& what) {
  throw_win32_error(::GetLastError(), what);
}

}  // namespace testkit
