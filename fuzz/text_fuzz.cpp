// Checks properties of the text facility on arbitrary bytes. The decoder is
// held against a reference that works from code points rather than from byte
// ranges, so that it shares no reasoning with the code under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testkit/text/text.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Whether the `length` bytes at `s` encode exactly one scalar value in the
// shortest form.
bool encodes_one_scalar(const unsigned char* s, std::size_t length) {
  if (length == 1) return s[0] < 0x80;
  const unsigned payload_bits = 7 - static_cast<unsigned>(length);  // 110xxxxx, 1110xxxx, 11110xxx
  const unsigned payload_mask = (1u << payload_bits) - 1;
  const unsigned tag = (0xFFu << (payload_bits + 1)) & 0xFF;
  if ((s[0] & ~payload_mask & 0xFF) != tag) return false;
  char32_t cp = s[0] & payload_mask;
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  const char32_t shortest_min[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= shortest_min[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Length of the character starting at `s`, or 0 when none does.
std::size_t character_at(const unsigned char* s, std::size_t available) {
  for (std::size_t length = 1; length <= 4 && length <= available; ++length) {
    if (encodes_one_scalar(s, length)) return length;
  }
  return 0;
}

// Whether some character begins with the `length` bytes at `s`. Which values
// are allowed depends on the lead and second byte only, so completing with the
// lowest or the highest continuation byte finds a character if any exists.
bool begins_a_character(const unsigned char* s, std::size_t length) {
  for (unsigned char fill : {0x80, 0xBF}) {
    for (std::size_t total = length; total <= 4; ++total) {
      unsigned char buffer[4];
      std::copy(s, s + length, buffer);
      std::fill(buffer + length, buffer + total, fill);
      if (encodes_one_scalar(buffer, total)) return true;
    }
  }
  return false;
}

bool reference_valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = character_at(s + i, text.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Reference {
  std::string decoded;
  std::size_t ill_formed = 0;       // maximal ill-formed subsequences found
  std::size_t replacements_in = 0;  // U+FFFD characters the input itself held
};

// Characters are copied; elsewhere the longest run that still begins some
// character (at least one byte) is one ill-formed subsequence: one U+FFFD.
Reference reference_decode(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  Reference ref;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t left = bytes.size() - i;
    if (const std::size_t length = character_at(s + i, left); length != 0) {
      const std::string_view character = bytes.substr(i, length);
      if (character == kReplacement) ++ref.replacements_in;
      ref.decoded.append(character);
      i += length;
      continue;
    }
    std::size_t run = 1;
    while (run < 3 && run < left && begins_a_character(s + i, run + 1)) ++run;
    ref.decoded.append(kReplacement);
    ++ref.ill_formed;
    i += run;
  }
  return ref;
}

std::size_t count_replacements(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kReplacement); at != std::string_view::npos;
       at = text.find(kReplacement, at + kReplacement.size())) {
    ++count;
  }
  return count;
}

void check_decoding(std::string_view input) {
  const bool valid = reference_valid(input);
  check(testkit::is_valid_utf8(input) == valid, "is_valid_utf8 agrees with the reference");
  const testkit::DecodedText decoded = testkit::decode_utf8_lossy(input);
  check(reference_valid(decoded.view()), "output is well-formed");
  const Reference ref = reference_decode(input);
  check(count_replacements(decoded.view()) == ref.replacements_in + ref.ill_formed,
        "one U+FFFD for each maximal ill-formed subsequence");
  check(decoded.view() == ref.decoded, "output matches the reference decoder");
  if (valid && !input.empty()) {
    check(decoded.borrowed() && decoded.view().data() == input.data(), "valid input is borrowed");
  }
  if (!valid) check(!decoded.borrowed(), "repaired input is owned");
}

// Walking the input alongside the lines must consume it exactly: each line is
// followed by LF or CR LF, a line ending in CR is never followed by LF alone,
// and only the last line may end without a terminator.
void check_lines(std::string_view input) {
  std::size_t at = 0;
  for (std::string_view line : testkit::Lines(input)) {
    check(line.find('\n') == std::string_view::npos, "a line holds no LF");
    check(input.substr(at, line.size()) == line, "lines are the input in order");
    at += line.size();
    if (input.substr(at, 2) == "\r\n") {
      at += 2;
    } else if (input.substr(at, 1) == "\n") {
      check(line.empty() || line.back() != '\r', "a CR before LF is dropped");
      at += 1;
    } else {
      check(at == input.size(), "only the last line lacks a terminator");
    }
  }
  check(at == input.size(), "lines cover the whole input");
}

// The first byte picks how much of the rest is the needle.
void check_contains(std::string_view input) {
  if (input.empty()) return;
  const std::size_t needle_length = static_cast<unsigned char>(input[0]) % 8;
  const std::string_view needle = input.substr(1, needle_length);
  const std::string_view text = input.substr(1 + needle.size());
  const bool naive = needle.empty() || std::search(text.begin(), text.end(), needle.begin(),
                                                   needle.end()) != text.end();
  check(testkit::contains(text, needle) == naive, "contains agrees with a naive search");
  check(testkit::contains(text, text.substr(text.size() / 3, needle_length)),
        "contains finds a piece of the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decoding(input);
  check_lines(input);
  check_contains(input);
  return 0;
}
