// The suite's JSON and XML reports: what the console shows, the reports
// carry, as any CI server's parser reads them, listings included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/console_block.hpp"
#include "tests/support/runner_output.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// ---------------------------------------------------------------------------
// Reports: what the console shows, the reports carry, as any CI server's
// parser reads them

// What the console shows of one failing case: from its location to its end.
std::string console_failure(std::string_view console, std::string_view test) {
  const std::optional<test_support::ConsoleBlock> block =
      test_support::console_block(console, test);
  if (!block || block->result != "FAILED" || !block->output.ends_with('\n')) return "<missing>";
  return std::string(block->output.substr(0, block->output.size() - 1));
}

TEST(SuiteReports, JsonDecodesToExactlyWhatTheConsoleShows) {
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", kHostile, "exit 1"});
  sandbox.script("handoff", {"", kHostile + "auto-pick"});

  const testkit::CapturedRun run = sandbox.run_suite();

  const Report report = sandbox.report();
  for (const std::string_view name : {STARTUP_CASE, HANDOFF_CASE}) {
    SCOPED_TRACE(name);
    const CaseReport& entry = report.at(std::string(name));
    ASSERT_EQ(entry.failures.size(), 1U);
    // The report has "file:line\n" where the console has "file:line: Failure\n".
    const std::string& failure = entry.failures.front();
    const std::size_t location_end = failure.find('\n');
    const std::string shown =
        concat({failure.substr(0, location_end), ": Failure", failure.substr(location_end)});
    EXPECT_TRUE(same_text(console_failure(run.out, concat({SUITE_NAME, ".", name})), shown));
    // The failure stands at the check that fired, as an assertion's does; the
    // case keeps its own line.
    const FailureLocation location = location_of(failure);
    EXPECT_EQ(location.file, entry.file);
    EXPECT_NE(location.line, entry.line);
    EXPECT_THAT(source_line(entry.file, location.line), testing::HasSubstr("fail("));
  }
  EXPECT_TRUE(same_text(message_of(report.at(std::string(HANDOFF_CASE)).failures.front()),
                        handoff_word(kHostileShown + "auto-pick")));
}

#ifndef _WIN32
// Four failures, each showing as much as a case may capture under a 64 MiB
// address space, in control characters that the XML report shows as six
// characters each, in the failure's message attribute and again in its text:
// the report is larger than the whole address space, so it is written only
// if it is never held whole.
TEST(SuiteReports, ReportLargerThanTheMemoryAllowedIsWrittenWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; no memory limit can apply";
#endif
  constexpr std::size_t kAddressSpace = std::size_t{64} << 20;
  const std::string why =
      test_support::why_cannot_start_in_an_address_space_of(kAddressSpace, kSuite);
  if (!why.empty()) GTEST_SKIP() << why;
  constexpr std::size_t kShown = kAddressSpace / 32 / 4 * 3;  // within the capture bound
  const std::string controls(kShown, '\x01');
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", controls, "exit 1"});
  sandbox.script("velmor", {controls + "<lumo-live-auto-pick>", ""});
  sandbox.script("handoff", {"", controls + "auto-pick"});
  sandbox.script("clear", {kReorientation + controls + "<lumo-live-auto-pick>", ""});
  const std::string limit =
      concat({"ulimit -v ", std::to_string(kAddressSpace >> 10), " && exec \"$@\""});

  const testkit::CapturedRun run =
      sandbox.run(sandbox.suite_command({}, "xml", {"/bin/sh", "-c", limit, "limited"}));

  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_EQ(run.err.str(), "");
  const std::string report = testkit::read_file(sandbox.report_file("xml"));
  EXPECT_GT(report.size(), kAddressSpace);
  EXPECT_GT(report.size(), kShown * 4 * 2 * 6);
  std::size_t failures = 0;
  for (std::size_t at = report.find("<failure "); at != std::string::npos;
       at = report.find("<failure ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 4U);
  EXPECT_TRUE(report.ends_with("</testsuite>\n</testsuites>\n"));
  EXPECT_EQ(sandbox.leftovers(), "");
}
#endif

// The same as an XML parser reads it back from the report.
const std::string kHostileInXml =
    "a\\0b\\u0001c\\u001B[31m\\uFFFE\\uFFFF" + kReplacement + "\r\n<&>\"']]> caf\xC3\xA9";

// An XML parser's reading of the report of the one failure of `test`: its
// message attribute and its text, each the location line and the message.
struct XmlFailure {
  std::string message;
  std::string text;
  std::string count;
};

XmlFailure xml_failure(const fs::path& report, std::string_view test) {
  const std::string failure =
      concat({"/testsuites/testsuite/testcase[@name='", test, "']/failure"});
  return {runner_output::string_value(report, failure + "/@message"),
          runner_output::string_value(report, failure),
          runner_output::string_value(report, "count(" + failure + ")")};
}

TEST(SuiteReports, XmlIsWellFormedAndCarriesTheFailureVisiblyWhateverTheToolPrinted) {
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", kHostile, "exit 1"});
  sandbox.script("velmor", {kHostile + "<lumo-live-auto-pick>", ""});

  const testkit::CapturedRun run = sandbox.run(sandbox.suite_command({}, "xml"));

  EXPECT_EQ(run.status, ExitStatus::exited(1));
  const fs::path report = sandbox.report_file("xml");
  ASSERT_TRUE(runner_output::well_formed(report));
  EXPECT_EQ(runner_output::string_value(report, "/testsuites/@failures"), "2");
  const std::pair<std::string_view, std::string> failures[] = {
      {STARTUP_CASE, exited_non_zero("ExitStatus(code=1)", kHostileInXml)},
      {WRAPPER_CASE, velmor_tag(kHostileInXml + "<lumo-live-auto-pick>")}};
  for (const auto& [name, message] : failures) {
    SCOPED_TRACE(name);
    const XmlFailure failure = xml_failure(report, name);
    EXPECT_EQ(failure.count, "1");
    EXPECT_EQ(message_of(failure.text), message);
    EXPECT_EQ(failure.message, failure.text);
  }
  EXPECT_EQ(xml_failure(report, CLEAR_CASE).count, "0");
}

TEST(SuiteReports, XmlShowsASetUpPathThatIsNotUtf8AsText) {
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const Sandbox sandbox;
  const std::string missing = testkit::path_text(sandbox.zarn_dir() / "z\xFF" / "zarn");
  testkit::Command command =
      sandbox.suite_command({concat({"--gtest_filter=*", CLEAR_CASE})}, "xml");
  command.env("ZARN_BIN", missing);

  const testkit::CapturedRun run = sandbox.run(command);

  EXPECT_EQ(run.status, ExitStatus::exited(1));
  const fs::path report = sandbox.report_file("xml");
  ASSERT_TRUE(runner_output::well_formed(report));
  const std::string message = message_of(xml_failure(report, CLEAR_CASE).text);
  EXPECT_THAT(message, testing::StartsWith("zarn binary must be built: "));
  EXPECT_THAT(message, testing::HasSubstr(
                           testkit::path_text(sandbox.zarn_dir() / ("z" + kReplacement) / "zarn")));
}

TEST(SuiteReports, ListingsNameTheListedCasesWhereTheyAreDefined) {
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const Sandbox sandbox;
  const std::vector<std::string> args = {"--gtest_list_tests", "--gtest_filter=*rejects*"};
  EXPECT_EQ(sandbox.run(sandbox.suite_command(args, "json")).status, ExitStatus::exited(0));
  EXPECT_EQ(sandbox.run(sandbox.suite_command(args, "xml")).status, ExitStatus::exited(0));

  const nlohmann::json json = nlohmann::json::parse(testkit::read_file(sandbox.report_file()));
  const fs::path xml = sandbox.report_file("xml");
  ASSERT_TRUE(runner_output::well_formed(xml));
  EXPECT_EQ(json.at("tests"), 2);
  EXPECT_EQ(runner_output::string_value(xml, "/testsuites/@tests"), "2");
  const auto& listed = json.at("testsuites").at(0).at("testsuite");
  ASSERT_EQ(listed.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = listed.at(i).at("name");
    SCOPED_TRACE(name);
    EXPECT_EQ(name, i == 0 ? HANDOFF_CASE : WRAPPER_CASE);
    EXPECT_EQ(listed.at(i).at("file").get<std::string>(), "tests/auto_pick_integration.cpp");
    const std::string at_xml = concat({"/testsuites/testsuite/testcase[@name='", name, "']"});
    EXPECT_EQ(runner_output::string_value(xml, at_xml + "/@line"),
              std::to_string(listed.at(i).at("line").get<int>()));
  }
  EXPECT_TRUE(sandbox.situations_seen().empty());
}

// GoogleTest's listing report holds the shard's own tests only, as its run
// report does; the console lists them all.
TEST(SuiteReports, ShardedListingHoldsTheShardsCasesOnly) {
  const Sandbox sandbox;
  testkit::Command command = sandbox.suite_command({"--gtest_list_tests"});
  command.env("GTEST_TOTAL_SHARDS", "4");
  command.env("GTEST_SHARD_INDEX", "1");

  const testkit::CapturedRun run = sandbox.run(command);

  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  const nlohmann::json json = nlohmann::json::parse(testkit::read_file(sandbox.report_file()));
  EXPECT_EQ(json.at("tests"), 1);
  const auto& listed = json.at("testsuites").at(0).at("testsuite");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.at(0).at("name"), STARTUP_CASE);
  EXPECT_TRUE(sandbox.situations_seen().empty());
  EXPECT_EQ(sandbox.leftovers(), "");
}

}  // namespace
