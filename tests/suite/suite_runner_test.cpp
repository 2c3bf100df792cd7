// The runner's outcomes that do not depend on how it is asked: the listing,
// a case run alone, shuffled and repeated runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

TEST(SuiteRunner, ListsExactlyTheFourCasesInNameOrderWithoutRunningThem) {
  const Sandbox sandbox;
  const testkit::CapturedRun run = sandbox.run_suite({"--gtest_list_tests"});
  EXPECT_EQ(run.status, ExitStatus::exited(0));
  std::string listing = concat({SUITE_NAME, ".\n"});
  for (const std::string_view name : auto_pick::CASE_NAMES) listing += concat({"  ", name, "\n"});
  EXPECT_EQ(run.out, listing);
  EXPECT_TRUE(sandbox.situations_seen().empty());
  EXPECT_EQ(sandbox.leftovers(), "");
}

// Two cases fail and two pass; what each needs is scripted into every sandbox.
const std::string kMixedVelmorOut = "<lumo-live-auto-pick>\n";
const std::string kMixedHandoffErr = "auto-pick refused\n";

void script_mixed(const Sandbox& sandbox) {
  sandbox.script("startup", {kEnvelope + "\n", ""});
  sandbox.script("velmor", {kMixedVelmorOut, ""});
  sandbox.script("handoff", {"", kMixedHandoffErr});
  sandbox.script("clear", {kReorientation, "", "exit 1"});
}

const Expected kMixedOutcome = passing_but(
    {{HANDOFF_CASE, handoff_word(kMixedHandoffErr)}, {WRAPPER_CASE, velmor_tag(kMixedVelmorOut)}});

TEST(SuiteRunner, EachCaseRunAloneEndsAsInAFullRun) {
  {
    const Sandbox sandbox;
    script_mixed(sandbox);
    expect_outcome(sandbox, sandbox.run_suite(), kMixedOutcome);
  }
  for (const auto& [name, outcome] : kMixedOutcome) {
    SCOPED_TRACE(name);
    const Sandbox sandbox;
    script_mixed(sandbox);
    const testkit::CapturedRun run =
        sandbox.run_suite({concat({"--gtest_filter=", SUITE_NAME, ".", name})});
    expect_outcome(sandbox, run, {{name, outcome}});
    EXPECT_EQ(sandbox.situations_seen(),
              (std::multiset<std::string>{std::string(situation_of(name))}));
  }
}

TEST(SuiteRunner, ShuffledRepeatedRunsEndEveryCaseTheSameWay) {
  const Sandbox sandbox;
  script_mixed(sandbox);

  const testkit::CapturedRun run =
      sandbox.run_suite({"--gtest_shuffle", "--gtest_random_seed=4242", "--gtest_repeat=2"});

  // The report holds the last repetition; both ran every case once.
  expect_outcome(sandbox, run, kMixedOutcome);
  EXPECT_EQ(sandbox.situations_seen(), every_situation(2));
}

}  // namespace
