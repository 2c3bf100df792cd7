/*
 * Converts between UTF-16 that may hold unpaired surrogates and a UTF-8-like byte form that can
 * carry them. Going to bytes, surrogate pairs are joined into one code point and lone surrogates
 * are encoded as three bytes. Coming back, decode_one takes one sequence at a time off the front,
 * and the first malformed one fails the whole conversion.
 */
#include "testkit/text/wtf8.hpp"

#include <cstddef>

namespace testkit {
namespace {

constexpr char32_t kHighSurrogates = 0xD800;
constexpr char32_t kLowSurrogates = 0xDC00;
constexpr char32_t kSurrogatesEnd = 0xE000;
constexpr char32_t kSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

bool is_high_surrogate(char32_t unit) { return unit >= kHighSurrogates && unit < kLowSurrogates; }
bool is_low_surrogate(char32_t unit) { return unit >= kLowSurrogates && unit < kSurrogatesEnd; }

// Keeps the low six bits only, so callers shift the wanted group down and need not mask it.
char continuation(char32_t bits) { return static_cast<char>(0x80 | (bits & 0x3F)); }

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += continuation(code_point);
  } else if (code_point < kSupplementary) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += continuation(code_point >> 6);
    out += continuation(code_point);
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += continuation(code_point >> 12);
    out += continuation(code_point >> 6);
    out += continuation(code_point);
  }
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One UTF-8 sequence at the start of `bytes`, surrogates allowed; nullopt for
// a bad lead byte, a missing or bad continuation byte, an overlong form or a
// value beyond U+10FFFF.
std::optional<Decoded> decode_one(std::string_view bytes) {
  // front() needs a non-empty view, which the loop in utf16_from_wtf8 guarantees.
  const auto lead = static_cast<unsigned char>(bytes.front());
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  // The lowest value that needs this length; anything below it is an overlong form.
  char32_t smallest = 0;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    smallest = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    smallest = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    smallest = kSupplementary;
    code_point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  // The lead ranges alone let some bad values through: E0 80 80 decodes to 0, below 0x800, and F4
  // 90 80 80 to 0x110000, above the last code point.
  if (code_point < smallest || code_point > kLastCodePoint) return std::nullopt;
  return Decoded{code_point, length};
}

}  // namespace

template <class Unit>
std::string wtf8_from_utf16(std::basic_string_view<Unit> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t code_point = static_cast<char16_t>(units[i]);
    if (is_high_surrogate(code_point) && i + 1 < units.size()) {
      const char32_t next = static_cast<char16_t>(units[i + 1]);
      if (is_low_surrogate(next)) {
        // For D83D DE00: 0x3D shifted left by ten is 0xF400, and adding 0x200 and 0x10000 gives
        // U+1F600.
        code_point =
            kSupplementary + ((code_point - kHighSurrogates) << 10) + (next - kLowSurrogates);
        // The low surrogate is used up here, so the loop must not encode it again.
        ++i;
      }
    }
    append_utf8(out, code_point);
  }
  return out;
}

template <class Unit>
std::optional<std::basic_string<Unit>> utf16_from_wtf8(std::string_view bytes) {
  std::basic_string<Unit> units;
  // No sequence yields more units than it has bytes (four bytes give two), so this reservation is
  // enough.
  units.reserve(bytes.size());
  bool after_high_surrogate = false;
  while (!bytes.empty()) {
    const std::optional<Decoded> decoded = decode_one(bytes);
    if (!decoded) return std::nullopt;
    bytes.remove_prefix(decoded->length);
    const char32_t code_point = decoded->code_point;
    // A pair spelled as two three-byte sequences is refused: wtf8_from_utf16 writes pairs as four
    // bytes, so accepting it would give the same units two byte forms.
    if (after_high_surrogate && is_low_surrogate(code_point)) return std::nullopt;
    after_high_surrogate = is_high_surrogate(code_point);
    if (code_point < kSupplementary) {
      units.push_back(static_cast<Unit>(code_point));
    } else {
      const char32_t offset = code_point - kSupplementary;
      units.push_back(static_cast<Unit>(kHighSurrogates + (offset >> 10)));
      units.push_back(static_cast<Unit>(kLowSurrogates + (offset & 0x3FF)));
    }
  }
  return units;
}

// The template bodies are in this source file, so other translation units can link only to the
// instantiations listed here.
template std::string wtf8_from_utf16(std::basic_string_view<char16_t>);
template std::optional<std::u16string> utf16_from_wtf8(std::string_view);
#ifdef _WIN32
template std::string wtf8_from_utf16(std::basic_string_view<wchar_t>);
template std::optional<std::wstring> utf16_from_wtf8(std::string_view);
#endif

}  // namespace testkit
