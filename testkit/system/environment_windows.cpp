// The process environment on Windows, through the wide Win32 functions: the
// block that CreateProcessW children inherit from. Values are UTF-16 and are
// carried as WTF-8 (see wtf8.hpp), so a value with an unpaired surrogate,
// which is not Unicode text, reads as not_utf8 and nothing of it is lost.
#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "testkit/text/text.hpp"
#include "testkit/text/wtf8.hpp"

namespace testkit {
namespace {

[[noreturn]] void throw_env_error(std::error_code error, const char* action,
                                  std::string_view name) {
  throw std::system_error(error,
                          std::string(action) + " environment variable " + std::string(name));
}

// Windows takes "=" only as the first character of the hidden per-drive
// variables; POSIX takes it nowhere. Both refuse an empty name.
std::wstring checked_name(std::string_view name, const char* action) {
  std::optional<std::wstring> wide = utf16_from_wtf8<wchar_t>(name);
  if (name.empty() || name.find('=') != std::string_view::npos || !wide) {
    throw_env_error(std::make_error_code(std::errc::invalid_argument), action, name);
  }
  return *std::move(wide);
}

void set_wide(std::string_view name, const wchar_t* value, const char* action) {
  const std::wstring wide_name = checked_name(name, action);
  if (::SetEnvironmentVariableW(wide_name.c_str(), value) == 0) {
    const DWORD error = ::GetLastError();
    // Removing a variable that is not there is what the caller wanted.
    if (value == nullptr && error == ERROR_ENVVAR_NOT_FOUND) return;
    throw_env_error(std::error_code(static_cast<int>(error), std::system_category()), action, name);
  }
}

// The value as UTF-16, or nullopt when the variable is absent. The value can
// change between asking for its size and reading it, hence the loop.
std::optional<std::wstring> read_wide(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      // An empty value also gives 0, without an error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (needed < value.size()) {
      value.resize(needed);
      return value;
    }
    value.resize(needed);
  }
}

}  // namespace

EnvValue get_env(std::string_view name) {
  const std::optional<std::wstring> wide_name = utf16_from_wtf8<wchar_t>(name);
  if (name.empty() || !wide_name) return {};
  const std::optional<std::wstring> wide = read_wide(*wide_name);
  if (!wide) return {};
  EnvValue value{EnvValue::Kind::text, wtf8_from_utf16<wchar_t>(*wide)};
  if (!is_valid_utf8(value.bytes)) value.kind = EnvValue::Kind::not_utf8;
  return value;
}

void set_env(std::string_view name, std::string_view text) {
  const std::optional<std::wstring> wide = utf16_from_wtf8<wchar_t>(text);
  if (!wide) {
    throw_env_error(std::make_error_code(std::errc::illegal_byte_sequence), "cannot set", name);
  }
  set_wide(name, wide->c_str(), "cannot set");
}

void set_env_path(std::string_view name, const std::filesystem::path& native) {
  set_wide(name, native.c_str(), "cannot set");
}

void remove_env(std::string_view name) { set_wide(name, nullptr, "cannot remove"); }

ScopedEnvPath::ScopedEnvPath(std::string_view name, const std::filesystem::path& native)
    : name_(name), previous_(read_wide(checked_name(name, "cannot set"))) {
  set_wide(name, native.c_str(), "cannot set");
}

void ScopedEnvPath::restore() {
  if (restored_) return;
  restored_ = true;
  set_wide(name_, previous_ ? previous_->c_str() : nullptr, "cannot restore");
}

}  // namespace testkit
