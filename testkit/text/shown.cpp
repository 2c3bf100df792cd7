/*
 * Makes text unambiguous for messages: shown_exactly passes harmless text through bare and sends
 * the rest to quoted_visibly, which escapes control bytes one at a time.
 */
#include "testkit/text/shown.hpp"

#include <algorithm>

namespace testkit {
namespace {

bool is_control(char c) noexcept {
  // Where char is signed, bytes from 0x80 up would compare below 0x20 without this cast, and UTF-8
  // text would be escaped.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void append_escape(std::string& out, char c) {
  switch (c) {
    case '\0':
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char kHexDigits[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
  }
}

}  // namespace

std::string quoted_visibly(std::string_view text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    if (is_control(c)) {
      append_escape(quoted, c);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string shown_exactly(std::string_view text) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  const bool ends_unclear = text.empty() || text.front() == ' ' || text.back() == ' ';
  if (ends_unclear || std::any_of(text.begin(), text.end(), is_control)) {
    return quoted_visibly(text);
  }
  return std::string(text);
}

}  // namespace testkit
