#include "testkit/text/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {
namespace {

using ::testing::ElementsAreArray;
using namespace std::literals;

static_assert(std::ranges::forward_range<Lines>);
static_assert(std::same_as<std::ranges::range_value_t<Lines>, std::string_view>);

// Bytes written as hex pairs ("61 F1 80"), so that ill-formed input reads like
// the byte tables it comes from.
std::string hex(std::string_view pairs) {
  std::string bytes;
  for (std::size_t i = 0; i < pairs.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// A decoder written straight from the table of well-formed byte sequences, one
// byte at a time, to hold the fast one against: after a lead byte, take
// following bytes while each is in its allowed range; a complete sequence is
// copied, anything shorter (at least the lead byte) is one U+FFFD.
std::string reference_decode(std::string_view in) {
  struct Rule {
    unsigned char lead_lo, lead_hi, length, second_lo, second_hi;
  };
  static constexpr Rule kRules[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += in[i++];
      continue;
    }
    const Rule* rule = nullptr;
    for (const Rule& r : kRules) {
      if (lead >= r.lead_lo && lead <= r.lead_hi) rule = &r;
    }
    std::size_t taken = 1;
    while (rule != nullptr && taken < rule->length && i + taken < in.size()) {
      const auto byte = static_cast<unsigned char>(in[i + taken]);
      const unsigned char lo = taken == 1 ? rule->second_lo : 0x80;
      const unsigned char hi = taken == 1 ? rule->second_hi : 0xBF;
      if (byte < lo || byte > hi) break;
      ++taken;
    }
    if (rule != nullptr && taken == rule->length) {
      out.append(in.substr(i, taken));
    } else {
      out += "\uFFFD";
    }
    i += taken;
  }
  return out;
}

bool reference_valid(std::string_view in) { return reference_decode(in) == in; }

struct Repair {
  const char* input_hex;
  std::string expected;
};

// The Unicode Standard's own examples of U+FFFD substitution of maximal
// subparts, then single cases of each kind of ill-formedness.
const Repair kRepairs[] = {
    {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    {"C0 AF E0 80 BF F0 81 82 41", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
    {"ED A0 80 ED BF BF ED AF 41", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
    {"F4 91 92 93 FF 41 80 BF 42", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFDB"},
    {"E1 80 E2 F0 91 92 F1 BF 41", "\uFFFD\uFFFD\uFFFD\uFFFDA"},
    {"C0 AF", "\uFFFD\uFFFD"},
    {"C1 BF", "\uFFFD\uFFFD"},
    {"E0 80 AF", "\uFFFD\uFFFD\uFFFD"},
    {"E0 9F BF", "\uFFFD\uFFFD\uFFFD"},
    {"F0 80 80 AF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"F0 8F BF BF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"ED A0 80", "\uFFFD\uFFFD\uFFFD"},
    {"ED BF BF", "\uFFFD\uFFFD\uFFFD"},
    {"F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"F5 80 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"FF", "\uFFFD"},
    {"80", "\uFFFD"},
    {"BF 80 41", "\uFFFD\uFFFDA"},
    {"C2", "\uFFFD"},
    {"E2 82", "\uFFFD"},
    {"F0 9F 98", "\uFFFD"},
    {"F0 9F 98 41", "\uFFFDA"},
    {"F0 9F 98 F0 9F 98 80", "\uFFFD\U0001F600"},
    {"E2 28 A1", "\uFFFD(\uFFFD"},
    {"C3 A9 C3", "\u00E9\uFFFD"},
    {"EF BF BD FF", "\uFFFD\uFFFD"},
    {"00 FF 00", "\0\uFFFD\0"s},
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubsequenceByOneReplacementCharacter) {
  for (const Repair& c : kRepairs) {
    SCOPED_TRACE(c.input_hex);
    const std::string input = hex(c.input_hex);
    const DecodedText decoded = decode_utf8_lossy(input);
    EXPECT_EQ(decoded.view(), c.expected);
    EXPECT_FALSE(decoded.borrowed());
    EXPECT_FALSE(is_valid_utf8(input));
  }
}

// The first and last scalar value of each encoded length and around the
// surrogate gap, U+FFFD itself and a line of mixed text.
const char* const kWellFormed[] = {
    "00",
    "7F",
    "C2 80",
    "DF BF",
    "E0 A0 80",
    "ED 9F BF",
    "EE 80 80",
    "EF BF BF",
    "EF BF BD",
    "F0 90 80 80",
    "F4 8F BF BF",
    "F3 BF BF BF",
    "61 C3 A9 E2 82 AC F0 9F 98 80 0A",
};

TEST(DecodeUtf8Lossy, BorrowsWellFormedInputWithoutCopying) {
  for (const char* bytes : kWellFormed) {
    SCOPED_TRACE(bytes);
    const std::string input = hex(bytes);
    const DecodedText decoded = decode_utf8_lossy(input);
    EXPECT_TRUE(decoded.borrowed());
    EXPECT_EQ(decoded.view().data(), input.data());
    EXPECT_EQ(decoded.view().size(), input.size());
    EXPECT_TRUE(is_valid_utf8(input));
  }
  EXPECT_TRUE(decode_utf8_lossy("").view().empty());
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(DecodeUtf8Lossy, MovedTextKeepsItsContent) {
  // Short repaired text lives inside the string object itself, so a view that
  // was merely copied along would dangle.
  DecodedText owned = decode_utf8_lossy("\xFF");
  DecodedText moved(std::move(owned));
  EXPECT_EQ(moved.view(), "\uFFFD");

  const std::string input = "plain";
  DecodedText assigned = decode_utf8_lossy("x\xC0");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "\uFFFD");
  assigned = decode_utf8_lossy(input);
  EXPECT_TRUE(assigned.borrowed());
  EXPECT_EQ(assigned.view().data(), input.data());
}

// `length` bytes of well-formed text built from `filler`, padded with ASCII
// where the next character would not fit.
std::string text_of_length(std::string_view filler, std::size_t length) {
  std::string text;
  std::size_t at = 0;
  while (text.size() < length) {
    std::size_t end = at + 1;
    while (end < filler.size() && (static_cast<unsigned char>(filler[end]) & 0xC0) == 0x80) ++end;
    if (text.size() + (end - at) > length) {
      text.append(length - text.size(), 'x');
      break;
    }
    text.append(filler.substr(at, end - at));
    at = end == filler.size() ? 0 : end;
  }
  return text;
}

// The fast paths work on blocks of bytes; an error must be found wherever it
// falls relative to them, in ASCII runs and in multibyte text alike, and also
// when it is cut off by the end of the input.
TEST(DecodeUtf8Lossy, FindsIllFormedSequencesAtEveryOffset) {
  for (std::string_view filler : {"plain ascii text", "\u00E9\u20AC\U0001F600z"}) {
    for (const Repair& bad : kRepairs) {
      for (std::size_t offset = 0; offset <= 80; ++offset) {
        SCOPED_TRACE(testing::Message() << bad.input_hex << " at " << offset << " in " << filler);
        const std::string before = text_of_length(filler, offset);
        const std::string after = "y" + text_of_length(filler, 40);
        const std::string bad_alone = before + hex(bad.input_hex);
        const std::string repaired_alone = before + bad.expected;
        EXPECT_EQ(decode_utf8_lossy(bad_alone + after).view(), repaired_alone + after);
        EXPECT_EQ(decode_utf8_lossy(bad_alone).view(), repaired_alone);
      }
    }
  }
}

// Every sequence of up to four bytes drawn from the values at which the rules
// change, alone (decoded by the byte-exact path) and straddling a 16-byte
// boundary inside longer text (decoded by the block path).
TEST(DecodeUtf8Lossy, AgreesWithReferenceOnAllShortSequencesOfBoundaryBytes) {
  const std::string_view kBytes =
      "\x00\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xEC"
      "\xED\xEE\xEF\xF0\xF1\xF3\xF4\xF5\xFF"sv;
  const std::string before(13, 'a');
  const std::string after(20, 'z');
  std::size_t mismatches = 0;
  std::string sequence;
  auto check = [&](const std::string& input) {
    const bool decoded_ok = decode_utf8_lossy(input).view() == reference_decode(input);
    const bool valid_ok = is_valid_utf8(input) == reference_valid(input);
    if (!decoded_ok || !valid_ok) {
      if (++mismatches <= 10) ADD_FAILURE() << "mismatch for " << testing::PrintToString(input);
    }
  };
  auto extend = [&](auto& self, std::size_t depth) -> void {
    if (depth == 0) {
      check(before + sequence + after);
      return;
    }
    for (char byte : kBytes) {
      sequence.push_back(byte);
      check(sequence);
      self(self, depth - 1);
      sequence.pop_back();
    }
  };
  extend(extend, 4);
  EXPECT_EQ(mismatches, 0u);
}

void append_utf8(std::string& out, char32_t cp) {
  static constexpr unsigned char kLeadBits[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  out += static_cast<char>(kLeadBits[length] | (cp >> (6 * (length - 1))));
  for (int k = length - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

// Several MiB of text in which ASCII runs, well-formed multibyte characters and
// ill-formed pieces follow each other at random lengths, from a fixed seed.
std::string random_text(std::mt19937_64& rng, std::size_t size, bool with_errors) {
  const std::string kIllFormed[] = {
      hex("FF"),       hex("80"),       hex("BF BF"),    hex("C0 80"),       hex("E2 82"),
      hex("ED A0 80"), hex("E0 9F BF"), hex("F0 9F 98"), hex("F4 90 80 80"), hex("F8 88 80 80 80"),
      hex("C2"),       hex("F1 80 80")};
  const char32_t kRanges[][2] = {
      {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<int> run(0, 100);
  std::string text;
  while (text.size() < size) {
    const int k = kind(rng);
    if (k < 40) {
      const int length = run(rng) * run(rng) / 20;
      for (int i = 0; i < length; ++i) text += static_cast<char>(0x20 + rng() % 0x5F);
    } else if (k < 95 || !with_errors) {
      const auto& range = kRanges[rng() % 4];
      append_utf8(text, range[0] + rng() % (range[1] - range[0] + 1));
    } else {
      text += kIllFormed[rng() % std::size(kIllFormed)];
    }
  }
  return text;
}

std::size_t first_difference(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST(DecodeUtf8Lossy, AgreesWithReferenceOnLargeRandomText) {
  std::mt19937_64 rng(20240601);
  const std::string valid = random_text(rng, 4 << 20, false);
  ASSERT_TRUE(reference_valid(valid));
  const DecodedText decoded_valid = decode_utf8_lossy(valid);
  EXPECT_TRUE(decoded_valid.borrowed());
  EXPECT_EQ(decoded_valid.view().data(), valid.data());

  std::string noise(2 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(rng());
  // Mostly ill-formed, so the output outgrows the room reserved for it.
  for (const std::string& input : {random_text(rng, 4 << 20, true), noise}) {
    const std::string expected = reference_decode(input);
    ASSERT_NE(expected, input);
    const DecodedText decoded = decode_utf8_lossy(input);
    EXPECT_EQ(decoded.view().size(), expected.size());
    EXPECT_EQ(first_difference(decoded.view(), expected), expected.size());
    EXPECT_FALSE(is_valid_utf8(input));
  }
}

// Windows that start and end anywhere, often inside a character.
TEST(DecodeUtf8Lossy, AgreesWithReferenceOnRandomWindows) {
  std::mt19937_64 rng(7);
  const std::string text = random_text(rng, 1 << 20, true);
  std::size_t mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t start = rng() % text.size();
    const std::string_view window = std::string_view(text).substr(start, rng() % 300);
    if (decode_utf8_lossy(window).view() != reference_decode(window) ||
        is_valid_utf8(window) != reference_valid(window)) {
      if (++mismatches <= 10) ADD_FAILURE() << "mismatch at " << start;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

struct LinesCase {
  std::string text;
  std::vector<std::string_view> lines;
};

TEST(Lines, SplitsAtLineFeedsDroppingOneCarriageReturnBeforeEach) {
  const LinesCase kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\r\n", {""}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
      {"a\rb", {"a\rb"}},
      {"\r", {"\r"}},
      {"a\n\r", {"a", "\r"}},
      {"\r\n\r\n", {"", ""}},
      {"x\0y\nz"s, {"x\0y"sv, "z"}},
  };
  for (const LinesCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Lines lines(c.text);
    const std::vector<std::string_view> got(lines.begin(), lines.end());
    EXPECT_THAT(got, ElementsAreArray(c.lines));
    for (std::string_view line : got) {
      EXPECT_TRUE(line.empty() || (line.data() >= c.text.data() &&
                                   line.data() + line.size() <= c.text.data() + c.text.size()));
    }
  }
}

TEST(Lines, IteratorReachesTheDefaultConstructedEnd) {
  const std::string text = "one\r\ntwo\n";
  const Lines lines(text);
  auto it = lines.begin();
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(*it++, "one");
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->size(), 3u);
  const auto second = it;
  ++it;
  EXPECT_EQ(it, Lines::iterator());
  EXPECT_EQ(*second, "two");
  EXPECT_EQ(Lines("").begin(), Lines::iterator());
  // std::distance: libc++ 14 has no std::ranges::distance.
  EXPECT_EQ(std::distance(lines.begin(), lines.end()), 2);
}

TEST(Contains, FindsExactBytes) {
  struct Case {
    std::string_view text, needle;
    bool found;
  };
  const Case kCases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"say Hello", "hello", false},
      {"aaab", "aab", true},
      {"ab", "b", true},
      {"x\0y"sv, "\0y"sv, true},
      {"x\0y"sv, "\0z"sv, false},
      {"caf\u00E9", "\u00E9", true},
      {"caf\u00E9", "e", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " / " +
                 testing::PrintToString(std::string(c.needle)));
    EXPECT_EQ(contains(c.text, c.needle), c.found);
  }
}

}  // namespace
}  // namespace testkit
