#include "testkit/runner/case_console.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "testkit/runner/gtest_failure.hpp"

namespace testkit {
namespace {

void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

void ConsolePrinter::OnTestPartResult(const testing::TestPartResult& result) {
  if (result.type() == testing::TestPartResult::kSuccess) return;
  // GoogleTest adds the part to the running test's results before it tells
  // the listeners, so it is the last one there.
  const int part = running_ != nullptr ? running_->result()->total_part_count() - 1 : -1;
  const ShownFailure shown = texts_.message(running_, part, result);
  put(gtest::console_location(result.file_name(), result.line_number()));
  put(" ");
  put(gtest::console_kind(result.type()));
  put(shown.text);
  put(shown.appended);
  put("\n");
  std::fflush(stdout);
}

}  // namespace testkit
