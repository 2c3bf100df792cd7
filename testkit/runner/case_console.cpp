#include "testkit/runner/case_console.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "testkit/runner/console_output.hpp"
#include "testkit/runner/gtest_failure.hpp"

namespace testkit {

void ConsolePrinter::OnTestPartResult(const testing::TestPartResult& result) {
  if (result.type() == testing::TestPartResult::kSuccess) return;
  // GoogleTest adds the part to the running test's results before it tells
  // the listeners, so it is the last one there.
  const int part = running_ != nullptr ? running_->result()->total_part_count() - 1 : -1;
  const ShownFailure shown = texts_.message(running_, part, result);
  const std::string location = gtest::console_location(result.file_name(), result.line_number());
  // An interrupt drops the rest: the case has cleaned up, and its guard ends
  // the process as soon as this returns.
  for (const std::string_view piece : std::initializer_list<std::string_view>{
           location, " ", gtest::console_kind(result.type()), shown.text, shown.appended, "\n"}) {
    if (!write_console(piece)) return;
  }
}

}  // namespace testkit
