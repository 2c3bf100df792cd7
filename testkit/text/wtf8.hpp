// Windows holds text as UTF-16 that may contain unpaired surrogates: file
// names and variable values are not checked. These conversions carry any such
// string through UTF-8 code without loss. An unpaired surrogate is encoded as
// UTF-8 would encode its code point ("WTF-8"), which valid UTF-8 never holds,
// so the bytes are valid UTF-8 exactly when the string was valid UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// `Unit` is a 16-bit code unit type: char16_t, or wchar_t on Windows.
template <class Unit>
std::string wtf8_from_utf16(std::basic_string_view<Unit> units);

// The inverse: nullopt when `bytes` are not WTF-8, that is, not UTF-8 apart
// from encoded surrogates. A surrogate pair written as two encoded surrogates
// is refused too, so that every string has exactly one WTF-8 form.
template <class Unit>
std::optional<std::basic_string<Unit>> utf16_from_wtf8(std::string_view bytes);

extern template std::string wtf8_from_utf16(std::basic_string_view<char16_t>);
extern template std::optional<std::u16string> utf16_from_wtf8(std::string_view);
#ifdef _WIN32
extern template std::string wtf8_from_utf16(std::basic_string_view<wchar_t>);
extern template std::optional<std::wstring> utf16_from_wtf8(std::string_view);
#endif

}  // namespace testkit
