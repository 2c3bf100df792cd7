// Paths as text: in messages, and as the value of an environment variable.
// POSIX paths are bytes and pass through unchanged. Windows paths are UTF-16,
// carried as WTF-8 (see wtf8.hpp): valid UTF-8 unless the name holds an
// unpaired surrogate, and never lossy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/text/shown.hpp"

#ifdef _WIN32
#include <optional>

#include "testkit/text/text.hpp"
#include "testkit/text/wtf8.hpp"
#endif

namespace testkit {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return wtf8_from_utf16<wchar_t>(path.native());
#else
  return path.native();
#endif
}

// A path as a message shows it: as it stands, or quoted with its control
// characters visible where it could be mistaken (see shown.hpp).
inline std::string shown_path(const std::filesystem::path& path) {
  return shown_exactly(path_text(path));
}

// The inverse of path_text(). On Windows, bytes that are not WTF-8, which no
// path and no variable value read through environment.hpp yields, are decoded
// with U+FFFD in place of each ill-formed sequence.
inline std::filesystem::path path_from_text(std::string_view text) {
#ifdef _WIN32
  if (std::optional<std::wstring> wide = utf16_from_wtf8<wchar_t>(text)) return *std::move(wide);
  return *utf16_from_wtf8<wchar_t>(decode_utf8_lossy(text).view());
#else
  return std::filesystem::path(text);
#endif
}

}  // namespace testkit
