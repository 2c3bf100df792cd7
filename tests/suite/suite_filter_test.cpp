// The filter selects the cases that GoogleTest lists, or the run is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testkit/runner/case_runner.hpp"
#include "testkit/text/text.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// The runner decides on its own that a filter selects no case, before
// GoogleTest runs anything; GoogleTest's listing tells which cases it selects.
class SuiteFilter : public testing::TestWithParam<std::string> {};

TEST_P(SuiteFilter, SelectsTheCasesThatGoogleTestListsOrRefusesWhenItListsNone) {
  const std::string filter = "--gtest_filter=" + GetParam();
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  const testkit::CapturedRun listing = sandbox.run_suite({"--gtest_list_tests", filter});
  Expected listed;
  for (std::string_view line : testkit::Lines(listing.out)) {
    if (line.starts_with("  ")) listed[std::string(line.substr(2))] = std::nullopt;
  }

  const testkit::CapturedRun run = sandbox.run_suite({filter});

  if (listed.empty()) {
    EXPECT_EQ(listing.status, ExitStatus::exited(testkit::kWrongCommandLine));
    EXPECT_EQ(run.status, ExitStatus::exited(testkit::kWrongCommandLine));
    EXPECT_TRUE(sandbox.situations_seen().empty());
  } else {
    expect_outcome(sandbox, run, listed);
    EXPECT_EQ(sandbox.children().size(), listed.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, SuiteFilter,
                         testing::Values("auto_pick_integration.emits_auto_pick_on_clean_startup",
                                         "emits_auto_pick_on_clean_startup", "*startup",
                                         "*.rejects_*", "*.?mits_auto_pick_on_clean_startu?",
                                         "-*clear*", "*rejects*-*velmor*", "*:-*", "-",
                                         "*-*handoff*-*", "auto_pick_integration.*:nomatch",
                                         "nomatch", "", "*startup_"));

}  // namespace
