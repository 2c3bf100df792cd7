// The suite against scripted_zarn: for each scenario of the stand-in's
// output, what the suite reports for each case, the exact failure text
// included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// Three MiB of harmless log lines: more than a pipe holds even when enlarged
// to the usual 1 MiB limit.
std::string megabytes_of(std::string_view line) {
  std::string text;
  while (text.size() < (3U << 20)) text.append(line);
  return text;
}

// `bytes` with a lone 0xFF in the middle, and how the suite must show it.
std::pair<std::string, std::string> with_lone_ff(const std::string& bytes) {
  const std::size_t middle = bytes.size() / 2;
  return {bytes.substr(0, middle) + "\xFF" + bytes.substr(middle),
          bytes.substr(0, middle) + kReplacement + bytes.substr(middle)};
}

struct ScenarioData {
  std::map<std::string, Reaction> reactions;  // by situation; missing means silent
  Expected expected;                          // by case; nullopt means it passes
};

// A row names its scenario and builds the data when its test runs: some rows
// hold megabytes, and building them while GoogleTest collects the cases would
// make merely listing this binary slow (seconds under a sanitizer).
struct Scenario {
  std::string name;
  ScenarioData (*build)();
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

ScenarioData healthy_but_noisy_zarn_passes_every_case() {
  return ScenarioData{
      {{"startup",
        {"zarn: loading plugins\n" + kUnrelatedEnvelope + "\n" + kEnvelope + "\r\nzarn: done\n",
         "auto-pick: announced\nAuto-Pick ready\n"}},
       {"velmor",
        {"lumo-live-auto-pick\n</lumo-live-auto-pick>\nauto-pick declined\n" + kUnrelatedEnvelope +
             "\n",
         "Auto-Pick off for velmor\nauto_pick=skipped\n", "exit 3"}},
       {"handoff",
        {R"({"hookSpecificOutput":{"additionalContext":"\u003clumo-live-auto-pick\u003e"}})"
         "\n< lumo-live-auto-pick>\n",
         "AUTO-PICK\n", "exit 143"}},
       {"clear", {kReorientation + kUnrelatedEnvelope, "Auto-pick suppressed\n", "exit 2"}}},
      passing_but()};
}

ScenarioData one_failing_case_leaves_the_other_three_run_and_reported() {
  const std::string err = "config missing\n";
  return ScenarioData{{{"startup", {kEnvelope + "\n", err, "exit 7"}}},
                      passing_but({{STARTUP_CASE, exited_non_zero("ExitStatus(code=7)", err)}})};
}

ScenarioData perfect_envelope_with_exit_1_and_the_tag_in_silent_cases() {
  const std::string err = "fatal: config unreadable\n";
  const std::string velmor_out = "log\n<lumo-live-auto-pick>\nmore log\n";
  const std::string handoff_out = kEnvelope + "\n";
  const std::string clear_out = kReorientation + kEnvelope;
  return ScenarioData{{{"startup", {kEnvelope + "\n", err, "exit 1"}},
                       {"velmor", {velmor_out, ""}},
                       {"handoff", {handoff_out, "", "exit 4"}},
                       {"clear", {clear_out, ""}}},
                      passing_but({{CLEAR_CASE, clear_tag(clear_out)},
                                   {STARTUP_CASE, exited_non_zero("ExitStatus(code=1)", err)},
                                   {HANDOFF_CASE, handoff_tag(handoff_out)},
                                   {WRAPPER_CASE, velmor_tag(velmor_out)}})};
}

ScenarioData empty_stdout_and_the_word_on_stderr_of_silent_cases() {
  const std::string err = "nothing to announce\n";
  const std::string velmor_err = "auto-pick: rejected for velmor\n";
  const std::string handoff_err = "skipped lumo-live-auto-pick\n";
  const std::string clear_err = "<lumo-live-auto-pick>";
  return ScenarioData{{{"startup", {"", err}},
                       {"velmor", {"", velmor_err}},
                       {"handoff", {"", handoff_err}},
                       {"clear", {kReorientation, clear_err}}},
                      passing_but({{CLEAR_CASE, clear_word(clear_err)},
                                   {STARTUP_CASE, no_envelope("", err)},
                                   {HANDOFF_CASE, handoff_word(handoff_err)},
                                   {WRAPPER_CASE, velmor_word(velmor_err)}})};
}

#ifdef _WIN32
// Windows has no signals: a crash ends a process with an exit code, the
// exception's NTSTATUS. Silence proves nothing when the hook ended with an
// NTSTATUS error (both top bits set), as it proves nothing after a signal on
// POSIX; a code with the top bit alone is a warning's, an exit code like any
// other.
// The status shows the code in decimal alone, as everywhere; the sentence
// of a silent case names the error.
ScenarioData crash_is_an_ntstatus_error_named_in_the_message() {
  const std::string err = "crashed\n";
  const std::string violation = "ExitStatus(code=3221225477)";
  const std::string overrun = "ExitStatus(code=3221226505)";
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", err, "exit 3221225477"}},
       {"velmor", {"", "", "exit 3221225477"}},
       {"handoff", {"", err, "exit 3221226505"}},
       {"clear", {"", "", "exit 2147483651"}}},
      passing_but({{STARTUP_CASE, exited_non_zero(violation, err)},
                   {HANDOFF_CASE, died_by_ntstatus("STATUS_STACK_BUFFER_OVERRUN", overrun, err)},
                   {WRAPPER_CASE, died_by_ntstatus("STATUS_ACCESS_VIOLATION", violation, "")}})};
}

ScenarioData ntstatus_errors_without_a_name_are_their_decimal_code() {
  const std::string all_ones = "ExitStatus(code=4294967295)";
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", "", "exit 4294967295"}},
       {"velmor", {"", "", "exit 4294967295"}},
       {"handoff", {"", "", "exit 3221225472"}}},
      passing_but({{STARTUP_CASE, exited_non_zero(all_ones, "")},
                   {HANDOFF_CASE, died_by_ntstatus("", "ExitStatus(code=3221225472)", "")},
                   {WRAPPER_CASE, died_by_ntstatus("", all_ones, "")}})};
}

#else
ScenarioData killed_by_signal_and_silent_cases_offending_on_both_streams() {
  const std::string err = "about to be killed\n";
  const std::string both_out = "<lumo-live-auto-pick>";
  const std::string both_err = "auto-pick\n";
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", err, "signal 9"}},
       {"velmor", {both_out, both_err}},
       {"handoff", {both_out, both_err, "exit 1"}},
       {"clear", {kReorientation + both_out, both_err}}},
      passing_but({{CLEAR_CASE, clear_tag(kReorientation + both_out)},
                   {STARTUP_CASE, exited_non_zero("ExitStatus(signal=9 SIGKILL)", err)},
                   {HANDOFF_CASE, handoff_tag(both_out)},
                   {WRAPPER_CASE, velmor_tag(both_out)}})};
}

// Silence proves nothing when the hook crashed on the way.
ScenarioData silent_cases_that_crash_without_a_word() {
  const std::string segv = "ExitStatus(signal=11 SIGSEGV)";
  return ScenarioData{{{"startup", {kEnvelope + "\n", ""}},
                       {"velmor", {"", "", "signal 11"}},
                       {"handoff", {"", "", "signal 11"}},
                       {"clear", {"", "", "signal 11"}}},
                      passing_but({{CLEAR_CASE, died_by_signal(segv, "")},
                                   {HANDOFF_CASE, died_by_signal(segv, "")},
                                   {WRAPPER_CASE, died_by_signal(segv, "")}})};
}

ScenarioData silent_cases_that_crash_after_talking_or_offending() {
  const std::string abort_err = "assertion failed: plugins loaded\n";
  const std::string term_err = "terminated\n";
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", ""}},
       {"velmor", {kUnrelatedEnvelope + "\n", abort_err, "signal 6"}},
       {"handoff", {"<lumo-live-auto-pick>\n", "", "signal 11"}},
       {"clear", {kReorientation, term_err, "signal 15"}}},
      passing_but({{CLEAR_CASE, died_by_signal("ExitStatus(signal=15 SIGTERM)", term_err)},
                   {HANDOFF_CASE, handoff_tag("<lumo-live-auto-pick>\n")},
                   {WRAPPER_CASE, died_by_signal("ExitStatus(signal=6 SIGABRT)", abort_err)}})};
}

#endif
ScenarioData blank_after_the_colon_of_the_event_on_a_crlf_line() {
  const std::string line =
      R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<lumo-live-auto-pick>"}})";
  return ScenarioData{{{"startup", {"log\n" + line + "\r\n", ""}}},
                      passing_but({{STARTUP_CASE, no_event(line)}})};
}

ScenarioData only_the_second_matching_line_carries_the_event() {
  const std::string first =
      R"({"hookSpecificOutput":{"hookEventName":"SessionEnd","additionalContext":"<lumo-live-auto-pick>"}})";
  return ScenarioData{{{"startup", {first + "\n" + kEnvelope + "\n", ""}}},
                      passing_but({{STARTUP_CASE, no_event(first)}})};
}

ScenarioData closing_tag_only_on_a_crlf_line() {
  const std::string line =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"picked</lumo-live-auto-pick>"}})";
  return ScenarioData{{{"startup", {line + "\r\n" + kEnvelope + "\n", ""}}},
                      passing_but({{STARTUP_CASE, no_tag(line)}})};
}

ScenarioData bare_tag_name_on_a_last_line_that_ends_in_cr() {
  // A carriage return that no line feed follows stays part of the line.
  const std::string line =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"lumo-live-auto-pick"}})"
      "\r";
  return ScenarioData{{{"startup", {"log\r\n" + line, ""}}},
                      passing_but({{STARTUP_CASE, no_tag(line)}})};
}

ScenarioData escaped_angle_brackets() {
  const std::string line =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"\u003clumo-live-auto-pick\u003e"}})";
  return ScenarioData{{{"startup", {line + "\n", "wrote envelope\n"}}},
                      passing_but({{STARTUP_CASE, no_tag(line)}})};
}

ScenarioData markers_on_separate_lines() {
  const std::string out = R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
                          "\n"
                          R"("additionalContext":"<lumo-live-auto-pick>"}})"
                          "\n";
  const std::string err = "split\r\n";
  return ScenarioData{{{"startup", {out, err}}},
                      passing_but({{STARTUP_CASE, no_envelope(out, err)}})};
}

ScenarioData megabytes_on_both_streams_with_invalid_utf8() {
  const std::string quiet = megabytes_of("quiet log line of the stand-in\n");
  const auto [startup_err, startup_shown] = with_lone_ff(quiet);
  const auto [velmor_out, velmor_shown] = with_lone_ff(quiet + "<lumo-live-auto-pick>\n");
  const auto [handoff_err, handoff_shown] = with_lone_ff(quiet + "auto-pick\n");
  const auto [clear_out, clear_shown] = with_lone_ff(kReorientation + quiet);
  return ScenarioData{
      {{"startup", {quiet + kEnvelope + "\n" + quiet, startup_err, "exit 255"}},
       {"velmor", {velmor_out, quiet}},
       {"handoff", {quiet, handoff_err}},
       {"clear", {clear_out, startup_err}}},
      passing_but({{STARTUP_CASE, exited_non_zero("ExitStatus(code=255)", startup_shown)},
                   {HANDOFF_CASE, handoff_word(handoff_shown)},
                   {WRAPPER_CASE, velmor_tag(velmor_shown)}})};
}

ScenarioData megabytes_on_both_streams_around_a_healthy_envelope() {
  const std::string quiet = megabytes_of("quiet log line of the stand-in\n");
  const std::string bad_err = with_lone_ff(quiet).first;
  return ScenarioData{{{"startup", {quiet + kEnvelope + "\n" + quiet, bad_err}},
                       {"velmor", {quiet, bad_err}},
                       {"handoff", {bad_err, quiet}},
                       {"clear", {kReorientation + quiet, bad_err}}},
                      passing_but()};
}

ScenarioData nul_bytes_shown_as_backslash_zero_with_what_follows_kept() {
  // A NUL must neither cut the shown output short nor hide a marker behind it.
  using namespace std::string_literals;
  const std::string startup_err = "abc\0def"s;
  const std::string velmor_out = "x\0<lumo-live-auto-pick>"s;
  const std::string handoff_err = "\0auto-pick\0\0"s;
  const std::string clear_both = "\0\0"s;
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", startup_err, "exit 1"}},
       {"velmor", {velmor_out, ""}},
       {"handoff", {"", handoff_err}},
       {"clear", {kReorientation + clear_both, clear_both}}},
      passing_but({{STARTUP_CASE, exited_non_zero("ExitStatus(code=1)", "abc\\0def")},
                   {HANDOFF_CASE, handoff_word("\\0auto-pick\\0\\0")},
                   {WRAPPER_CASE, velmor_tag("x\\0<lumo-live-auto-pick>")}})};
}

ScenarioData hostile_bytes_reach_the_report_as_the_console_shows_them() {
  return ScenarioData{
      {{"startup", {kEnvelope + "\n", kHostile, "exit 1"}},
       {"velmor", {kHostile + "<lumo-live-auto-pick>", ""}}},
      passing_but({{STARTUP_CASE, exited_non_zero("ExitStatus(code=1)", kHostileShown)},
                   {WRAPPER_CASE, velmor_tag(kHostileShown + "<lumo-live-auto-pick>")}})};
}

const Scenario kScenarios[] = {
    {"healthy_but_noisy_zarn_passes_every_case", healthy_but_noisy_zarn_passes_every_case},
    {"one_failing_case_leaves_the_other_three_run_and_reported",
     one_failing_case_leaves_the_other_three_run_and_reported},
    {"perfect_envelope_with_exit_1_and_the_tag_in_silent_cases",
     perfect_envelope_with_exit_1_and_the_tag_in_silent_cases},
    {"empty_stdout_and_the_word_on_stderr_of_silent_cases",
     empty_stdout_and_the_word_on_stderr_of_silent_cases},
#ifdef _WIN32
    {"crash_is_an_ntstatus_error_named_in_the_message",
     crash_is_an_ntstatus_error_named_in_the_message},
    {"ntstatus_errors_without_a_name_are_their_decimal_code",
     ntstatus_errors_without_a_name_are_their_decimal_code},
#else
    {"killed_by_signal_and_silent_cases_offending_on_both_streams",
     killed_by_signal_and_silent_cases_offending_on_both_streams},
    {"silent_cases_that_crash_without_a_word", silent_cases_that_crash_without_a_word},
    {"silent_cases_that_crash_after_talking_or_offending",
     silent_cases_that_crash_after_talking_or_offending},
#endif
    {"blank_after_the_colon_of_the_event_on_a_crlf_line",
     blank_after_the_colon_of_the_event_on_a_crlf_line},
    {"only_the_second_matching_line_carries_the_event",
     only_the_second_matching_line_carries_the_event},
    {"closing_tag_only_on_a_crlf_line", closing_tag_only_on_a_crlf_line},
    {"bare_tag_name_on_a_last_line_that_ends_in_cr", bare_tag_name_on_a_last_line_that_ends_in_cr},
    {"escaped_angle_brackets", escaped_angle_brackets},
    {"markers_on_separate_lines", markers_on_separate_lines},
    {"megabytes_on_both_streams_with_invalid_utf8", megabytes_on_both_streams_with_invalid_utf8},
    {"megabytes_on_both_streams_around_a_healthy_envelope",
     megabytes_on_both_streams_around_a_healthy_envelope},
    {"nul_bytes_shown_as_backslash_zero_with_what_follows_kept",
     nul_bytes_shown_as_backslash_zero_with_what_follows_kept},
    {"hostile_bytes_reach_the_report_as_the_console_shows_them",
     hostile_bytes_reach_the_report_as_the_console_shows_them},
};

class SuiteScenario : public testing::TestWithParam<Scenario> {};

TEST_P(SuiteScenario, ReportsEachCaseWithItsExactMessage) {
  const ScenarioData scenario = GetParam().build();
  const Sandbox sandbox;
  for (const auto& [situation, reaction] : scenario.reactions) sandbox.script(situation, reaction);

  const testkit::CapturedRun run = sandbox.run_suite();

  expect_outcome(sandbox, run, scenario.expected);
  EXPECT_EQ(sandbox.situations_seen(), every_situation());
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return info.param.name;
                         });

}  // namespace
