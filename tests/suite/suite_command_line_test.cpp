// The suite's command line and flag files: each ends the run with its status
// and says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/runner/case_runner.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// One row of the table: how the suite is started and what the run must leave behind. Rows are
// filled by position, so a row that gives `flags` has to spell out `out` first, as "" where
// standard output does not matter. `status`, `err` and `children` must match exactly, `out` only
// as a prefix.
struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  std::string err;  // all of standard error
  std::size_t children;
  std::string_view out = "";  // how standard output starts; empty: not checked
  // The lines of a flag file that --gtest_flagfile names after the arguments;
  // FLAGS in `err` stands for its path. nullopt: no flag file; "<missing>": one
  // that is not there.
  std::optional<std::string> flags = std::nullopt;
};

// GoogleTest calls this to print the parameter, so a failure shows the row's name rather than the
// raw bytes of the struct.
void PrintTo(const CommandLine& line, std::ostream* out) { *out << line.name; }

// What the system says when `path`, which is not there, is read.
std::string missing_file_error(const fs::path& path) {
  // The wording differs between systems, so it is taken from a real failed read instead of being
  // spelled out in the table.
  try {
    testkit::read_file(path);
  } catch (const std::system_error& error) {
    // Only the text of the error code is returned, without the prefix that what() may add, because
    // the row supplies its own words before NOT_THERE.
    return error.code().message();
  }
  // Reached if the read succeeds after all; the odd text then stands in the expected message,
  // where a failed comparison shows it.
  return "<read>";
}

class SuiteCommandLine : public testing::TestWithParam<CommandLine> {};

TEST_P(SuiteCommandLine, EndsWithItsStatusAndSaysWhy) {
  const CommandLine& line = GetParam();
  const Sandbox sandbox;
  // The row whose flag file selects *clean* runs a case and expects status 0, so an answer for its
  // child has to be ready before the run.
  sandbox.script("startup", {kEnvelope + "\n", ""});
  // The parameter is const and belongs to GoogleTest, so the arguments and the expected text are
  // copied before they are changed below.
  std::vector<std::string> args = line.args;
  std::string err = line.err;
  if (line.flags) {
    // The folder is made for the "<missing>" row too, so there only the file itself is absent.
    fs::create_directory(sandbox.out());
    const fs::path flags = sandbox.out() / "flags";
    if (*line.flags != "<missing>") testkit::write_file(flags, *line.flags);
    args.push_back("--gtest_flagfile=" + testkit::path_text(flags));
    for (std::size_t at = err.find("FLAGS"); at != std::string::npos; at = err.find("FLAGS", at)) {
      err.replace(at, 5, testkit::path_text(flags));
    }
    // The file is still absent here, so reading it yields the system's own reason for the
    // placeholder.
    if (const std::size_t at = err.find("NOT_THERE"); at != std::string::npos) {
      err.replace(at, 9, missing_file_error(flags));
    }
  }
  testkit::Command command = sandbox.suite_command(args);
  for (const auto& [name, value] : line.env) command.env(name, value);

  const testkit::CapturedRun run = sandbox.run(command);

  EXPECT_EQ(run.status, ExitStatus::exited(static_cast<std::uint32_t>(line.status)));
  // The whole text is compared, so rows with an empty `err` also require that nothing was written
  // to standard error.
  EXPECT_EQ(run.err.view(), err);
  EXPECT_TRUE(run.out.view().starts_with(line.out)) << run.out;
  // Refused rows expect 0, which shows that the refusal came before a case could start its child.
  EXPECT_EQ(sandbox.children().size(), line.children);
  // For rows with another status, nothing is asserted about the report.
  if (line.status == testkit::kWrongCommandLine) {
    EXPECT_FALSE(fs::exists(sandbox.report_file())) << "a refused run wrote a report";
  }
  EXPECT_EQ(sandbox.leftovers(), "");
}

// Only this opening sentence is compared; the option list that follows may change freely.
constexpr std::string_view kHelp = "This program contains tests written using Google Test.";

std::string refused(std::string_view why) { return concat({SUITE_NAME, ": ", why, "\n"}); }
// A refusal of two lines, each with the suite's name in front: "unknown argument: --gtest_filter",
// then "--help lists the options". Flag file rows put the position into `argument`, after the word
// itself.
std::string unknown(std::string_view argument) {
  return concat(
      {refused(concat({"unknown argument: ", argument})), refused("--help lists the options")});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SuiteCommandLine,
    testing::Values(
        CommandLine{
            "misspelt_runner_option", {"--gtest_fliter=x"}, {}, 2, unknown("--gtest_fliter=x"), 0},
        CommandLine{"runner_option_without_its_value",
                    {"--gtest_filter"},
                    {},
                    2,
                    unknown("--gtest_filter"),
                    0},
        CommandLine{"stray_argument",
                    {"emits_auto_pick_on_clean_startup"},
                    {},
                    2,
                    unknown("emits_auto_pick_on_clean_startup"),
                    0},
        CommandLine{"help_beside_a_misspelt_option",
                    {"--help", "--gtest_repaet=2"},
                    {},
                    2,
                    unknown("--gtest_repaet=2"),
                    0},
        CommandLine{"filter_that_matches_no_case",
                    {"--gtest_filter=nomatch"},
                    {},
                    2,
                    refused("no case matched the filter \"nomatch\""),
                    0},
        CommandLine{"empty_filter",
                    {"--gtest_filter="},
                    {},
                    2,
                    refused("no case matched the filter \"\""),
                    0},
        CommandLine{"filter_from_the_environment_that_matches_no_case",
                    {},
                    {{"GTEST_FILTER", "*startup_"}},
                    2,
                    refused("no case matched the filter \"*startup_\""),
                    0},
        CommandLine{
            "unknown_report_format",
            {"--gtest_output=yaml:report.yaml"},
            {},
            2,
            refused("unknown report format in --gtest_output=yaml:report.yaml (use xml or json)"),
            0},
        CommandLine{"shard_that_receives_no_case",
                    {},
                    {{"GTEST_TOTAL_SHARDS", "5"}, {"GTEST_SHARD_INDEX", "4"}},
                    0,
                    "",
                    0},
        CommandLine{"shard_that_receives_one_case",
                    {},
                    {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "1"}},
                    0,
                    "",
                    1},
        CommandLine{"listing_with_a_filter_that_matches_no_case",
                    {"--gtest_list_tests", "--gtest_filter=nomatch"},
                    {},
                    2,
                    refused("no case matched the filter \"nomatch\""),
                    0},
        CommandLine{"count_that_is_no_number",
                    {"--gtest_repeat=abc"},
                    {},
                    2,
                    refused("--gtest_repeat takes a 32-bit integer, not \"abc\""),
                    0},
        CommandLine{"seed_beyond_32_bits",
                    {"--gtest_random_seed=4294967296"},
                    {},
                    2,
                    refused("--gtest_random_seed takes a 32-bit integer, not \"4294967296\""),
                    0},
        CommandLine{"listing", {"--gtest_list_tests"}, {}, 0, "", 0},
        CommandLine{"help", {"--help"}, {}, 0, "", 0, kHelp},
        CommandLine{"short_help", {"-h"}, {}, 0, "", 0, kHelp},
        CommandLine{"question_mark_help", {"-?"}, {}, 0, "", 0, kHelp},
        CommandLine{"windows_help", {"/?"}, {}, 0, "", 0, kHelp},
        // A flag file is read by the rules of the command line, one argument
        // a line.
        CommandLine{"flag_file_with_a_misspelt_option",
                    {},
                    {},
                    2,
                    unknown("--gtest_fliter=*clean* (line 1 of the flag file FLAGS)"),
                    0,
                    "",
                    "--gtest_fliter=*clean*\n"},
        CommandLine{"flag_file_with_a_count_that_is_no_number",
                    {},
                    {},
                    2,
                    refused("--gtest_repeat takes a 32-bit integer, not \"2x\" (line 1 of the "
                            "flag file FLAGS)"),
                    0,
                    "",
                    "--gtest_repeat=2x\n"},
        CommandLine{"flag_file_with_a_stray_word",
                    {},
                    {},
                    2,
                    unknown("clean (line 3 of the flag file FLAGS)"),
                    0,
                    "",
                    "--gtest_filter=*clean*\n\nclean\n"},
        CommandLine{"flag_file_that_names_another",
                    {},
                    {},
                    2,
                    refused("a flag file cannot name another: --gtest_flagfile=more (line 1 of the "
                            "flag file FLAGS)"),
                    0,
                    "",
                    "--gtest_flagfile=more\n"},
        CommandLine{"flag_file_that_is_not_there",
                    {},
                    {},
                    2,
                    refused("cannot read the flag file FLAGS: NOT_THERE"),
                    0,
                    "",
                    "<missing>"},
        CommandLine{"flag_file_with_windows_line_ends_that_selects_one_case",
                    {},
                    {},
                    0,
                    "",
                    1,
                    "",
                    "--gtest_filter=*clean*\r\n\r\n--gtest_repeat=1\r\n"}),
    [](const testing::TestParamInfo<CommandLine>& info) { return info.param.name; });

}  // namespace
