/*
 * Records a failure in GoogleTest under a fixed short text and cuts that text off again, and
 * builds the location and kind strings printed around it.
 */
#include "testkit/runner/gtest_failure.hpp"

namespace testkit::gtest {
namespace {

constexpr std::string_view kShortText = "Failed";

}  // namespace

void record_fatal_failure_at(const char* file, int line) {
  // GTEST_FAIL_AT returns from the function it stands in.
  [file, line] { GTEST_FAIL_AT(file, line); }();
}

std::string_view appended_by_gtest(std::string_view text) noexcept {
  // Text that starts otherwise yields an empty view; for "Failed at x" the result is " at x", a
  // view into the caller's text.
  if (!text.starts_with(kShortText)) return {};
  return text.substr(kShortText.size());
}

std::string report_location(const char* file, int line) {
  std::string location = file != nullptr ? file : "unknown file";
  // Only a negative line is left out: "a.cpp" with 0 gives "a.cpp:0", with -1 just "a.cpp".
  if (line >= 0) location.append(":").append(std::to_string(line));
  return location;
}

std::string console_location(const char* file, int line) {
  return report_location(file, line).append(":");
}

std::string_view console_kind(testing::TestPartResult::Type type) noexcept {
  switch (type) {
    case testing::TestPartResult::kSkip:
      return "Skipped\n";
    case testing::TestPartResult::kSuccess:
      return "Success";
    case testing::TestPartResult::kNonFatalFailure:
    case testing::TestPartResult::kFatalFailure:
      return "Failure\n";
  }
  return "Unknown result type";
}

}  // namespace testkit::gtest
