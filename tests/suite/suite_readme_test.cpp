// The README's sample of a failure is what the suite prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/console_block.hpp"
#include "tests/support/runner_output.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// The block of the README that follows `heading`, between ```text and ```.
std::string readme_block(std::string_view heading) {
  const std::string readme = testkit::read_file(fs::path(kSourceDir) / "README.md");
  const std::size_t section = readme.find(heading);
  const std::size_t begin = readme.find("```text\n", section);
  const std::size_t end = readme.find("```\n", begin + 8);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) {
    return "<no such block>";
  }
  return readme.substr(begin + 8, end - begin - 8);
}

TEST(SuiteReadme, ShowsTheConsoleOfABrokenZarnAsTheSuitePrintsIt) {
  const Sandbox sandbox;
  const std::string envelope =
      R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<lumo-live-auto-pick>pick</lumo-live-auto-pick>"}})";
  sandbox.script("startup", {envelope + "\n", ""});
  const std::string test = concat({SUITE_NAME, ".", STARTUP_CASE});

  const testkit::CapturedRun run = sandbox.run_suite({"--gtest_filter=" + test});

  // From the case's first line to its last, with the source path as the
  // repository names it.
  const std::optional<test_support::ConsoleBlock> shown =
      test_support::console_block(run.out.view(), test);
  ASSERT_TRUE(shown) << run.out;
  std::string block(shown->whole);
  const std::string source_dir = std::string(kSourceDir) + "/";
  for (std::size_t at = block.find(source_dir); at != std::string::npos;
       at = block.find(source_dir, at)) {
    block.erase(at, source_dir.size());
  }
  EXPECT_EQ(runner_output::without_times(block),
            runner_output::without_times(readme_block("### What a broken zarn looks like")));
}

}  // namespace
