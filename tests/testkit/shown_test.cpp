#include "testkit/text/shown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testkit {
namespace {

using namespace std::string_view_literals;

struct ShownCase {
  std::string_view text;
  std::string_view shown;
};

// What a message shows of a value: as it stands unless something in it could
// be mistaken, and then every byte of it visible between the quotes.
TEST(ShownExactly, QuotesOnlyWhatCouldBeMistakenAndShowsEveryControlCharacter) {
  const ShownCase cases[] = {
      {"/usr/local/bin/zarn", "/usr/local/bin/zarn"},
      {"C:\\Program Files\\zarn.exe", "C:\\Program Files\\zarn.exe"},
      {"/opt/caf\xC3\xA9/zarn", "/opt/caf\xC3\xA9/zarn"},
      {"", "\"\""},
      {"/usr/bin/zarn\n", "\"/usr/bin/zarn\\n\""},
      {"/usr/bin/zarn ", "\"/usr/bin/zarn \""},
      {" /usr/bin/zarn", "\" /usr/bin/zarn\""},
      {"#!/bin/sh\r", "\"#!/bin/sh\\r\""},
      {"a\0b\tc"sv, "\"a\\0b\\tc\""},
      {"\x1B[31mred\x7F", "\"\\x1B[31mred\\x7F\""},
      {"\x01\x1F", "\"\\x01\\x1F\""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(shown_exactly(text), shown);
  }
}

TEST(QuotedVisibly, QuotesEvenAPlainText) {
  EXPECT_EQ(quoted_visibly("#!/bin/sh"), "\"#!/bin/sh\"");
}

}  // namespace
}  // namespace testkit
