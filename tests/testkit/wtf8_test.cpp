#include "testkit/text/wtf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testkit/text/text.hpp"

namespace testkit {
namespace {

std::string to_wtf8(std::u16string_view units) { return wtf8_from_utf16<char16_t>(units); }
std::optional<std::u16string> from_wtf8(std::string_view bytes) {
  return utf16_from_wtf8<char16_t>(bytes);
}

// Every code unit alone: UTF-8's own form, surrogates included, and back.
TEST(Wtf8Test, EverySingleCodeUnitRoundTripsAndIsValidUtf8UnlessASurrogate) {
  for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const std::u16string units(1, static_cast<char16_t>(unit));
    const std::string bytes = to_wtf8(units);
    ASSERT_EQ(from_wtf8(bytes), units) << "unit " << static_cast<unsigned>(unit);
    const bool surrogate = unit >= 0xD800 && unit < 0xE000;
    ASSERT_EQ(is_valid_utf8(bytes), !surrogate) << "unit " << static_cast<unsigned>(unit);
    ASSERT_EQ(bytes.size(), unit < 0x80    ? 1U
                            : unit < 0x800 ? 2U
                                           : 3U)
        << "unit " << static_cast<unsigned>(unit);
  }
}

TEST(Wtf8Test, SurrogatePairsBecomeOneFourByteSequence) {
  for (const char32_t code_point : {0x10000U, 0x1F600U, 0x10FFFFU}) {
    const char32_t offset = code_point - 0x10000;
    const std::u16string pair{static_cast<char16_t>(0xD800 + (offset >> 10)),
                              static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
    const std::string bytes = to_wtf8(pair);
    EXPECT_EQ(bytes.size(), 4U);
    EXPECT_TRUE(is_valid_utf8(bytes));
    EXPECT_EQ(from_wtf8(bytes), pair);
  }
  EXPECT_EQ(to_wtf8(u"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// What Windows names may hold and UTF-16 text may not: surrogates without
// their other half, wherever they stand.
TEST(Wtf8Test, UnpairedSurrogatesAreKeptAndMarkTheBytesAsNotText) {
  const struct {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {u"a\xD800", "a\xED\xA0\x80"},
      {u"\xDC00z", "\xED\xB0\x80z"},
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // low before high is no pair
      {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80"},
      // Next to the ends of the two ranges: no pair either.
      {u"\xDBFF\xE000", "\xED\xAF\xBF\xEE\x80\x80"},
      {u"\xD7FF\xDC00", "\xED\x9F\xBF\xED\xB0\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_wtf8(c.units), c.bytes);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(from_wtf8(c.bytes), c.units);
  }
}

TEST(Wtf8Test, RefusesBytesThatNoUtf16StringEncodesTo) {
  for (const std::string_view bytes : {
           std::string_view("\x80"),                      // continuation without a lead
           std::string_view("\xC0\x80"),                  // overlong NUL
           std::string_view("\xE0\x80\xBF"),              // overlong
           std::string_view("\xF4\x90\x80\x80"),          // beyond U+10FFFF
           std::string_view("\xF5\x80\x80\x80"),          // no such lead
           std::string_view("ab\xE2\x82"),                // cut short
           std::string_view("\xE2\x28\xA1"),              // not a continuation
           std::string_view("\xED\xA0\x80\xED\xB0\x80"),  // a pair written as two halves
       }) {
    EXPECT_EQ(from_wtf8(bytes), std::nullopt) << testing::PrintToString(bytes);
  }
  EXPECT_EQ(from_wtf8(""), std::u16string());
}

}  // namespace
}  // namespace testkit
