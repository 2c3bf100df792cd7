// Runs the real acceptance suite against scripted_zarn, a stand-in whose
// output a table scripts, and checks what the suite reports for each case, the
// exact failure text included, and what the stand-in saw of its invocation.
//
// Every run gets a sandbox of its own: the suite's TMPDIR, HOME and working
// directory, which must look the same afterwards, and the stand-in's script
// and records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/process/built_executable.hpp"
#include "testkit/process/command.hpp"
#include "testkit/runner/case_runner.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/process_id.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/text/concat.hpp"
#include "testkit/text/text.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/console_block.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/live_record.hpp"
#include "tests/support/platform_support.hpp"
#include "tests/support/runner_output.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/scripted_zarn.hpp"
#include "tests/support/working_directory.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include "testkit/system/unique_fd_posix.hpp"
#include "tests/support/system_probes.hpp"
#include "tests/support/unprivileged.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;

using test_support::build_paths::kScriptedZarn;
using test_support::build_paths::kSourceDir;
using test_support::build_paths::kSuite;

// ---------------------------------------------------------------------------
// What the suite is known to send and say

const std::string kNil(auto_pick::NIL_SESSION_ID);
const std::string kStartupPayload(auto_pick::STARTUP_PAYLOAD);
const std::string kVelmorPayload(auto_pick::WRAPPER_PAYLOAD);
const std::string kClearPayload = auto_pick::clear_payload(auto_pick::NIL_SESSION_ID);

using auto_pick::CLEAR_CASE;
using auto_pick::HANDOFF_CASE;
using auto_pick::STARTUP_CASE;
using auto_pick::SUITE_NAME;
using auto_pick::WRAPPER_CASE;

// The stand-in's name for the situation that each case puts it in.
const std::map<std::string, std::string, std::less<>> kSituationOfCase = {
    {std::string(CLEAR_CASE), "clear"},
    {std::string(STARTUP_CASE), "startup"},
    {std::string(HANDOFF_CASE), "handoff"},
    {std::string(WRAPPER_CASE), "velmor"},
};

using testkit::concat;

std::string exited_non_zero(std::string_view status, std::string_view err) {
  return concat({"zarn plugin-session-start exited non-zero: status=", status, " stderr=", err});
}
std::string no_envelope(std::string_view out, std::string_view err) {
  return concat(
      {"expected stdout to contain a hookSpecificOutput line with <lumo-live-auto-pick>; "
       "got stdout:\n",
       out, "\nstderr:\n", err});
}
std::string no_event(std::string_view line) {
  return concat({"envelope must carry SessionStart hookEventName; got: ", line});
}
std::string no_tag(std::string_view line) {
  return concat({"envelope must contain <lumo-live-auto-pick> tag; got: ", line});
}
std::string velmor_tag(std::string_view out) {
  return concat({"velmor-wrapper session must NOT emit <lumo-live-auto-pick>; got stdout:\n", out});
}
std::string velmor_word(std::string_view err) {
  return concat({"velmor-wrapper rejection must be SILENT on stderr; got stderr:\n", err});
}
std::string handoff_tag(std::string_view out) {
  return concat(
      {"ZARN_HANDOFF_CHILD=1 must reject <lumo-live-auto-pick> emission; got stdout:\n", out});
}
std::string handoff_word(std::string_view err) {
  return concat({"ZARN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n", err});
}
std::string clear_tag(std::string_view out) {
  return concat(
      {"source=clear must NOT emit <lumo-live-auto-pick> (disjointness with reorientation "
       "path); got stdout:\n",
       out});
}
std::string clear_word(std::string_view err) {
  return concat({"source=clear path must be SILENT on auto-pick stderr; got stderr:\n", err});
}
[[maybe_unused]] std::string died_by_signal(std::string_view status, std::string_view err) {
  return concat({"zarn plugin-session-start died by a signal: status=", status, " stderr=", err});
}
// `name` is the error's name, or empty for a code that Windows does not name.
[[maybe_unused]] std::string died_by_ntstatus(std::string_view name, std::string_view status,
                                              std::string_view err) {
  const std::string named = name.empty() ? "" : concat({" (", name, ")"});
  return concat({"zarn plugin-session-start died by an NTSTATUS error", named, ": status=", status,
                 " stderr=", err});
}

// ---------------------------------------------------------------------------
// Small helpers

using scripted_zarn::Environment;

Environment own_environment() {
  return scripted_zarn::environment_of(platform_support::environment_assignments());
}

// Names whose values differ between two environments, for a readable failure.
std::string env_difference(const Environment& actual, const Environment& expected) {
  std::set<std::string> names;
  for (const auto& [name, value] : actual) names.insert(name);
  for (const auto& [name, value] : expected) names.insert(name);
  std::string difference;
  for (const std::string& name : names) {
    const auto a = actual.find(name);
    const auto e = expected.find(name);
    const std::string shown_a = a == actual.end() ? "<absent>" : "\"" + a->second + "\"";
    const std::string shown_e = e == expected.end() ? "<absent>" : "\"" + e->second + "\"";
    if (shown_a != shown_e) {
      difference.append(name).append(": got ").append(shown_a);
      difference.append(", want ").append(shown_e).append("\n");
    }
  }
  return difference;
}

std::string printable(std::string_view bytes) {
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Equality of texts that may be megabytes long: a failure shows where they
// part, not both texts whole.
testing::AssertionResult same_text(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(parted.first - actual.begin());
  const std::size_t from = at > 60 ? at - 60 : 0;
  return testing::AssertionFailure()
         << "texts part at byte " << at << " (got " << actual.size() << " bytes, want "
         << expected.size() << ")\n  got:  " << printable(actual.substr(from, 160))
         << "\n  want: " << printable(expected.substr(from, 160));
}

// ---------------------------------------------------------------------------
// The sandbox of one suite run

using scripted_zarn::Reaction;

// What one case reported: where the runner says it is defined, whether it
// ran, and its failure messages without the location line that the report
// puts in front of each.
struct CaseReport {
  std::string file;
  int line = 0;
  bool ran = false;
  std::vector<std::string> failures;
};
using Report = std::map<std::string, CaseReport>;

// The variables that the suite scrubs from zarn's environment: the sandbox
// poisons each with a marker (Sandbox::suite_environment), and the children's
// environments are checked against them.
using auto_pick::SCRUBBED_VARIABLES;

std::string marker(std::string_view name) { return concat({"suite-own-", name}); }
std::string lower(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The text after the location line of a failure in a report.
std::string message_of(const std::string& failure) {
  const std::size_t location_end = failure.find('\n');
  return location_end == std::string::npos ? "" : failure.substr(location_end + 1);
}

// Where a failure in a report stands: "file:line" before its message.
struct FailureLocation {
  std::string file;
  int line = 0;
};

FailureLocation location_of(const std::string& failure) {
  const std::size_t location_end = failure.find('\n');
  const std::size_t colon = failure.rfind(':', location_end);
  if (location_end == std::string::npos || colon == std::string::npos) return {};
  return {failure.substr(0, colon), std::stoi(failure.substr(colon + 1, location_end - colon - 1))};
}

// Line `number` (from 1) of a file of the repository.
std::string source_line(const std::string& file, int number) {
  std::istringstream source(testkit::read_file(fs::path(kSourceDir) / file));
  std::string line;
  for (int i = 0; i < number && std::getline(source, line); ++i) {
  }
  return line;
}

// A failure's message without the lines that an emulator wrote among the
// tool's output: under qemu's user mode, a program that a signal kills with a
// core dump gets qemu's "qemu: uncaught target signal ..." line on its
// standard error, which the suite shows as the tool's.
std::string without_emulators_lines(std::string message) {
#ifndef _WIN32
  if (test_support::why_emulated().empty()) return message;
  constexpr std::string_view kEmulatorsLine = "qemu: uncaught target signal ";
  for (std::size_t at = message.find(kEmulatorsLine); at != std::string::npos;
       at = message.find(kEmulatorsLine, at)) {
    const std::size_t end = message.find('\n', at);
    message.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
#endif
  return message;
}

class Sandbox {
 public:
  static constexpr std::string_view kSentinel = "left alone\n";

  Sandbox() : root_(testkit::TempDir::create()) {
    for (const char* name : {"tmp", "home", "cwd", "zarn"})
      fs::create_directory(root_.path() / name);
    testkit::write_file(home() / "sentinel", kSentinel);
    testkit::write_file(cwd() / "sentinel", kSentinel);
  }

  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path home() const { return root_.path() / "home"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path zarn_dir() const { return root_.path() / "zarn"; }
  // A folder for a test's own files, made by the test.
  fs::path out() const { return root_.path() / "out"; }
  fs::path report_file(std::string_view format = "json") const {
    return root_.path() / ("report." + std::string(format));
  }

  void script(std::string_view situation, const Reaction& reaction) const {
    scripted_zarn::script(zarn_dir(), situation, reaction);
  }

  // The suite's environment on top of this process's own: each variable that
  // the suite must keep from its children carries a marker, in upper case and
  // in lower case, and TMPDIR, HOME and the zarn to run point into the sandbox.
  std::vector<std::pair<std::string, std::optional<std::string>>> suite_environment() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZARN_BIN", zarn_},
        {scripted_zarn::kScriptDirVariable, testkit::path_text(zarn_dir())},
        {platform_support::kTempDirVariable, testkit::path_text(tmp())},
        {"HOME", testkit::path_text(home())},
        {"USERPROFILE", "/suite/own/userprofile"},
        {"LUMO_HOME", "/suite/own/lumo-home"},
        {"ZARN_SESSION_ID", marker("ZARN_SESSION_ID")},
        {"SCRIPTED_PASSTHROUGH", "reaches every child"},
    };
    for (std::string_view name : SCRUBBED_VARIABLES) {
      env.emplace_back(std::string(name), marker(name));
      env.emplace_back(lower(name), marker(lower(name)));
    }
    // The runner's own variables would change what the suite runs or how its
    // console output looks.
    for (const std::string_view name : test_support::kGoogleTestVariables) {
      env.emplace_back(std::string(name), std::nullopt);
    }
    return env;
  }

  // The suite with `args`, writing its report in `format` into the sandbox,
  // started through `launcher` (a program and its arguments) when given.
  testkit::Command suite_command(const std::vector<std::string>& args = {},
                                 std::string_view format = "json",
                                 const std::vector<std::string>& launcher = {}) const {
    testkit::Command command(launcher.empty() ? suite_ : launcher.front());
    for (std::size_t i = 1; i < launcher.size(); ++i) command.arg(launcher[i]);
    if (!launcher.empty()) command.arg(suite_);
    command.arg(concat({"--gtest_output=", format, ":", testkit::path_text(report_file(format))}));
    for (const std::string& arg : args) command.arg(arg);
    for (const auto& [name, value] : suite_environment()) {
      if (value) {
        command.env(name, *value);
      } else {
        command.env_remove(name);
      }
    }
    return command;
  }

  // The suite has no working-directory option, and the stand-in must be seen
  // to inherit the suite's, so the suite is started from inside the sandbox.
  // Its standard error is kept as a real kernel leaves it: without the notice
  // of a subreaper that an emulator refuses.
  testkit::CapturedRun run(const testkit::Command& command) const {
    const test_support::ScopedWorkingDirectory inside(cwd());
    testkit::CapturedRun run = command.run();
#ifndef _WIN32
    run.err = testkit::CaptureBuffer(test_support::without_the_notice_of_no_reaper(run.err));
#endif
    return run;
  }

  testkit::CapturedRun run_suite(const std::vector<std::string>& args = {}) const {
    return run(suite_command(args));
  }

  // The JSON report, which must parse as JSON: every byte of it UTF-8.
  Report report() const {
    const nlohmann::json json = nlohmann::json::parse(testkit::read_file(report_file()));
    Report report;
    for (const auto& suite : json.at("testsuites")) {
      EXPECT_EQ(suite.at("name"), SUITE_NAME);
      for (const auto& test : suite.at("testsuite")) {
        CaseReport& entry = report[test.at("name").get<std::string>()];
        entry.file = test.value("file", "");
        entry.line = test.value("line", 0);
        entry.ran = test.at("status") == "RUN" && test.at("result") == "COMPLETED";
        for (const auto& failure : test.value("failures", nlohmann::json::array())) {
          entry.failures.push_back(failure.at("failure").get<std::string>());
        }
      }
    }
    return report;
  }

  std::vector<scripted_zarn::Record> children() const {
    return scripted_zarn::read_records(zarn_dir());
  }

  std::multiset<std::string> situations_seen() const {
    std::multiset<std::string> situations;
    for (const scripted_zarn::Record& record : children()) situations.insert(record.situation);
    return situations;
  }

  // Anything the run left in the suite's TMPDIR, or changed in its HOME or
  // working directory, and anything beside the sandbox's report, such as a
  // file it was written to first; empty when all look as before.
  // Where the copies of the programs go that a user other than this
  // process's runs.
  fs::path programs() const { return root_.path() / "bin"; }

  std::string leftovers() const {
    std::string found;
    const std::set<fs::path> expected = {tmp(),
                                         home(),
                                         cwd(),
                                         zarn_dir(),
                                         out(),
                                         programs(),
                                         report_file("json"),
                                         report_file("xml")};
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      if (expected.count(entry.path()) == 0) found += testkit::path_text(entry.path()) + "\n";
    }
    for (const auto& entry : fs::directory_iterator(tmp())) {
      found += testkit::path_text(entry.path()) + "\n";
    }
    for (const fs::path& dir : {home(), cwd()}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "sentinel") found += testkit::path_text(entry.path()) + "\n";
      }
      if (testkit::read_file(dir / "sentinel") != kSentinel) {
        found += testkit::path_text(dir / "sentinel") + "\n";
      }
    }
    return found;
  }

#ifndef _WIN32
  // Lets `user` run copies of the suite and the stand-in kept in the sandbox
  // (the build tree may lie in a folder closed to other users) and write into
  // out(). Returns why the user still cannot run them, or "" when it can.
  std::string hand_over_to(const test_support::User& user) {
    test_support::hand_over(root_.path(), {tmp(), home(), cwd(), zarn_dir(), out()}, user);
    suite_ = test_support::copy_for_everyone(kSuite, programs()).native();
    zarn_ = test_support::copy_for_everyone(kScriptedZarn, programs()).native();
    const testkit::CapturedRun premise =
        testkit::Command(test_support::build_paths::kAsUnprivilegedUser)
            .arg(suite_)
            .arg("--gtest_list_tests")
            .run();
    if (premise.status == ExitStatus::exited(0)) return "";
    return premise.err.str();
  }
#endif

 private:
  testkit::TempDir root_;
  std::string suite_ = kSuite;
  std::string zarn_ = kScriptedZarn;
};

using Expected = std::map<std::string, std::optional<std::string>, std::less<>>;

// Every case of `expected` ran and ended as expected, no other case ran, the
// suite's exit status follows, and the run left nothing behind.
void expect_outcome(const Sandbox& sandbox, const testkit::CapturedRun& run,
                    const Expected& expected) {
  const Report report = sandbox.report();
  std::set<std::string> reported;
  for (const auto& [name, entry] : report) reported.insert(name);
  std::set<std::string> wanted;
  bool any_failure = false;
  for (const auto& [name, failure] : expected) {
    wanted.insert(name);
    any_failure = any_failure || failure.has_value();
  }
  EXPECT_EQ(reported, wanted);
  for (const auto& [name, failure] : expected) {
    SCOPED_TRACE(name);
    const auto found = report.find(name);
    if (found == report.end()) continue;
    EXPECT_TRUE(found->second.ran);
    if (!failure) {
      EXPECT_EQ(found->second.failures.size(), 0U);
      for (const std::string& message : found->second.failures) {
        ADD_FAILURE() << "unexpected failure: " << printable(message.substr(0, 400));
      }
      continue;
    }
    ASSERT_EQ(found->second.failures.size(), 1U);
    EXPECT_TRUE(
        same_text(without_emulators_lines(message_of(found->second.failures.front())), *failure));
  }
  EXPECT_EQ(run.status, ExitStatus::exited(any_failure ? 1 : 0));
  EXPECT_EQ(sandbox.leftovers(), "");
}

Expected all_cases(std::optional<std::string> clear, std::optional<std::string> startup,
                   std::optional<std::string> handoff, std::optional<std::string> velmor) {
  return {{std::string(CLEAR_CASE), std::move(clear)},
          {std::string(STARTUP_CASE), std::move(startup)},
          {std::string(HANDOFF_CASE), std::move(handoff)},
          {std::string(WRAPPER_CASE), std::move(velmor)}};
}

// ---------------------------------------------------------------------------
// Scripted output

const std::string kEnvelope(test_support::kEnvelope);
const std::string kUnrelatedEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"welcome"}})";
const std::string kReorientation =
    "<skyloom-reorientation>\nresume phase33 where it stopped\n</skyloom-reorientation>\n";
const std::string kReplacement = "\xEF\xBF\xBD";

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

// Output that no report format carries as it stands: a NUL, C0 controls, an
// escape sequence, the two noncharacters, a lone invalid byte, a carriage
// return, markup and the end of a CDATA section; and how the suite shows it.
constexpr char kHostileBytes[] =
    "a\0b\x01"
    "c\x1B[31m\xEF\xBF\xBE\xEF\xBF\xBF\xFF\r\n<&>\"']]> caf\xC3\xA9";
const std::string kHostile(kHostileBytes, sizeof kHostileBytes - 1);
const std::string kHostileShown =
    "a\\0b\x01"
    "c\x1B[31m\xEF\xBF\xBE\xEF\xBF\xBF" +
    kReplacement + "\r\n<&>\"']]> caf\xC3\xA9";
// The same as an XML parser reads it back from the report.
const std::string kHostileInXml =
    "a\\0b\\u0001c\\u001B[31m\\uFFFE\\uFFFF" + kReplacement + "\r\n<&>\"']]> caf\xC3\xA9";

struct ScenarioData {
  std::map<std::string, Reaction> reactions;  // by situation; missing means silent
  Expected expected;                          // by case; nullopt means it passes
};

// A row names its scenario and builds the data when its test runs: some rows
// hold megabytes, and building them while GoogleTest collects the cases made
// merely listing this binary slow (seconds under a sanitizer).
struct Scenario {
  std::string name;
  ScenarioData (*build)();
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> table;

  table.push_back(
      {"healthy_but_noisy_zarn_passes_every_case", [] {
         return ScenarioData{
             {{"startup",
               {"zarn: loading plugins\n" + kUnrelatedEnvelope + "\n" + kEnvelope +
                    "\r\nzarn: done\n",
                "auto-pick: announced\nAuto-Pick ready\n"}},
              {"velmor",
               {"lumo-live-auto-pick\n</lumo-live-auto-pick>\nauto-pick declined\n" +
                    kUnrelatedEnvelope + "\n",
                "Auto-Pick off for velmor\nauto_pick=skipped\n", "exit 3"}},
              {"handoff",
               {R"({"hookSpecificOutput":{"additionalContext":"\u003clumo-live-auto-pick\u003e"}})"
                "\n< lumo-live-auto-pick>\n",
                "AUTO-PICK\n", "exit 143"}},
              {"clear", {kReorientation + kUnrelatedEnvelope, "Auto-pick suppressed\n", "exit 2"}}},
             all_cases(std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
       }});
  table.push_back({"one_failing_case_leaves_the_other_three_run_and_reported", [] {
                     const std::string err = "config missing\n";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", err, "exit 7"}}},
                         all_cases(std::nullopt, exited_non_zero("ExitStatus(code=7)", err),
                                   std::nullopt, std::nullopt)};
                   }});
  table.push_back({"perfect_envelope_with_exit_1_and_the_tag_in_silent_cases", [] {
                     const std::string err = "fatal: config unreadable\n";
                     const std::string velmor_out = "log\n<lumo-live-auto-pick>\nmore log\n";
                     const std::string handoff_out = kEnvelope + "\n";
                     const std::string clear_out = kReorientation + kEnvelope;
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", err, "exit 1"}},
                          {"velmor", {velmor_out, ""}},
                          {"handoff", {handoff_out, "", "exit 4"}},
                          {"clear", {clear_out, ""}}},
                         all_cases(clear_tag(clear_out), exited_non_zero("ExitStatus(code=1)", err),
                                   handoff_tag(handoff_out), velmor_tag(velmor_out))};
                   }});
  table.push_back({"empty_stdout_and_the_word_on_stderr_of_silent_cases", [] {
                     const std::string err = "nothing to announce\n";
                     const std::string velmor_err = "auto-pick: rejected for velmor\n";
                     const std::string handoff_err = "skipped lumo-live-auto-pick\n";
                     const std::string clear_err = "<lumo-live-auto-pick>";
                     return ScenarioData{
                         {{"startup", {"", err}},
                          {"velmor", {"", velmor_err}},
                          {"handoff", {"", handoff_err}},
                          {"clear", {kReorientation, clear_err}}},
                         all_cases(clear_word(clear_err), no_envelope("", err),
                                   handoff_word(handoff_err), velmor_word(velmor_err))};
                   }});
#ifdef _WIN32
  // Windows has no signals: a crash ends a process with an exit code, the
  // exception's NTSTATUS. Silence proves nothing when the hook ended with an
  // NTSTATUS error (both top bits set), as it proves nothing after a signal on
  // POSIX; a code with the top bit alone is a warning's, an exit code like any
  // other.
  // The status shows the code in decimal alone, as everywhere; the sentence
  // of a silent case names the error.
  table.push_back({"crash_is_an_ntstatus_error_named_in_the_message", [] {
                     const std::string err = "crashed\n";
                     const std::string violation = "ExitStatus(code=3221225477)";
                     const std::string overrun = "ExitStatus(code=3221226505)";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", err, "exit 3221225477"}},
                          {"velmor", {"", "", "exit 3221225477"}},
                          {"handoff", {"", err, "exit 3221226505"}},
                          {"clear", {"", "", "exit 2147483651"}}},
                         all_cases(std::nullopt, exited_non_zero(violation, err),
                                   died_by_ntstatus("STATUS_STACK_BUFFER_OVERRUN", overrun, err),
                                   died_by_ntstatus("STATUS_ACCESS_VIOLATION", violation, ""))};
                   }});
  table.push_back({"ntstatus_errors_without_a_name_are_their_decimal_code", [] {
                     const std::string all_ones = "ExitStatus(code=4294967295)";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", "", "exit 4294967295"}},
                          {"velmor", {"", "", "exit 4294967295"}},
                          {"handoff", {"", "", "exit 3221225472"}}},
                         all_cases(std::nullopt, exited_non_zero(all_ones, ""),
                                   died_by_ntstatus("", "ExitStatus(code=3221225472)", ""),
                                   died_by_ntstatus("", all_ones, ""))};
                   }});
#else
  table.push_back({"killed_by_signal_and_silent_cases_offending_on_both_streams", [] {
                     const std::string err = "about to be killed\n";
                     const std::string both_out = "<lumo-live-auto-pick>";
                     const std::string both_err = "auto-pick\n";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", err, "signal 9"}},
                          {"velmor", {both_out, both_err}},
                          {"handoff", {both_out, both_err, "exit 1"}},
                          {"clear", {kReorientation + both_out, both_err}}},
                         all_cases(clear_tag(kReorientation + both_out),
                                   exited_non_zero("ExitStatus(signal=9 SIGKILL)", err),
                                   handoff_tag(both_out), velmor_tag(both_out))};
                   }});
  // Silence proves nothing when the hook crashed on the way.
  table.push_back({"silent_cases_that_crash_without_a_word", [] {
                     const std::string segv = "ExitStatus(signal=11 SIGSEGV)";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", ""}},
                          {"velmor", {"", "", "signal 11"}},
                          {"handoff", {"", "", "signal 11"}},
                          {"clear", {"", "", "signal 11"}}},
                         all_cases(died_by_signal(segv, ""), std::nullopt, died_by_signal(segv, ""),
                                   died_by_signal(segv, ""))};
                   }});
  table.push_back({"silent_cases_that_crash_after_talking_or_offending", [] {
                     const std::string abort_err = "assertion failed: plugins loaded\n";
                     const std::string term_err = "terminated\n";
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", ""}},
                          {"velmor", {kUnrelatedEnvelope + "\n", abort_err, "signal 6"}},
                          {"handoff", {"<lumo-live-auto-pick>\n", "", "signal 11"}},
                          {"clear", {kReorientation, term_err, "signal 15"}}},
                         all_cases(died_by_signal("ExitStatus(signal=15 SIGTERM)", term_err),
                                   std::nullopt, handoff_tag("<lumo-live-auto-pick>\n"),
                                   died_by_signal("ExitStatus(signal=6 SIGABRT)", abort_err))};
                   }});
#endif
  table.push_back(
      {"blank_after_the_colon_of_the_event_on_a_crlf_line", [] {
         const std::string line =
             R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<lumo-live-auto-pick>"}})";
         return ScenarioData{{{"startup", {"log\n" + line + "\r\n", ""}}},
                             all_cases(std::nullopt, no_event(line), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"only_the_second_matching_line_carries_the_event", [] {
         const std::string first =
             R"({"hookSpecificOutput":{"hookEventName":"SessionEnd","additionalContext":"<lumo-live-auto-pick>"}})";
         return ScenarioData{{{"startup", {first + "\n" + kEnvelope + "\n", ""}}},
                             all_cases(std::nullopt, no_event(first), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"closing_tag_only_on_a_crlf_line", [] {
         const std::string line =
             R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"picked</lumo-live-auto-pick>"}})";
         return ScenarioData{{{"startup", {line + "\r\n" + kEnvelope + "\n", ""}}},
                             all_cases(std::nullopt, no_tag(line), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"bare_tag_name_on_a_last_line_that_ends_in_cr", [] {
         // A carriage return that no line feed follows stays part of the line.
         const std::string line =
             R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"lumo-live-auto-pick"}})"
             "\r";
         return ScenarioData{{{"startup", {"log\r\n" + line, ""}}},
                             all_cases(std::nullopt, no_tag(line), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"escaped_angle_brackets", [] {
         const std::string line =
             R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"\u003clumo-live-auto-pick\u003e"}})";
         return ScenarioData{{{"startup", {line + "\n", "wrote envelope\n"}}},
                             all_cases(std::nullopt, no_tag(line), std::nullopt, std::nullopt)};
       }});
  table.push_back({"markers_on_separate_lines", [] {
                     const std::string out =
                         R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
                         "\n"
                         R"("additionalContext":"<lumo-live-auto-pick>"}})"
                         "\n";
                     const std::string err = "split\r\n";
                     return ScenarioData{{{"startup", {out, err}}},
                                         all_cases(std::nullopt, no_envelope(out, err),
                                                   std::nullopt, std::nullopt)};
                   }});
  table.push_back(
      {"megabytes_on_both_streams_with_invalid_utf8", [] {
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
             all_cases(std::nullopt, exited_non_zero("ExitStatus(code=255)", startup_shown),
                       handoff_word(handoff_shown), velmor_tag(velmor_shown))};
       }});
  table.push_back({"megabytes_on_both_streams_around_a_healthy_envelope", [] {
                     const std::string quiet = megabytes_of("quiet log line of the stand-in\n");
                     const std::string bad_err = with_lone_ff(quiet).first;
                     return ScenarioData{
                         {{"startup", {quiet + kEnvelope + "\n" + quiet, bad_err}},
                          {"velmor", {quiet, bad_err}},
                          {"handoff", {bad_err, quiet}},
                          {"clear", {kReorientation + quiet, bad_err}}},
                         all_cases(std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
                   }});
  table.push_back({"nul_bytes_shown_as_backslash_zero_with_what_follows_kept", [] {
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
                         all_cases(std::nullopt, exited_non_zero("ExitStatus(code=1)", "abc\\0def"),
                                   handoff_word("\\0auto-pick\\0\\0"),
                                   velmor_tag("x\\0<lumo-live-auto-pick>"))};
                   }});
  table.push_back(
      {"hostile_bytes_reach_the_report_as_the_console_shows_them", [] {
         return ScenarioData{
             {{"startup", {kEnvelope + "\n", kHostile, "exit 1"}},
              {"velmor", {kHostile + "<lumo-live-auto-pick>", ""}}},
             all_cases(std::nullopt, exited_non_zero("ExitStatus(code=1)", kHostileShown),
                       std::nullopt, velmor_tag(kHostileShown + "<lumo-live-auto-pick>"))};
       }});
  return table;
}

class SuiteScenario : public testing::TestWithParam<Scenario> {};

TEST_P(SuiteScenario, ReportsEachCaseWithItsExactMessage) {
  const ScenarioData scenario = GetParam().build();
  const Sandbox sandbox;
  for (const auto& [situation, reaction] : scenario.reactions) sandbox.script(situation, reaction);

  const testkit::CapturedRun run = sandbox.run_suite();

  expect_outcome(sandbox, run, scenario.expected);
  EXPECT_EQ(sandbox.situations_seen(),
            (std::multiset<std::string>{"clear", "handoff", "startup", "velmor"}));
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteScenario, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Set-up failures: every case fails with the step's own text, and no child runs

// What the suite does to start zarn, up to the run; and to open a case.
void locate_and_run_zarn() {
  testkit::built_executable_command("zarn").arg("plugin-session-start").run();
}
void create_temp_home() { testkit::TempDir::create(); }

// The diagnostic of what `step` raises in this process while the variable
// `name` holds `value`, the same conditions that the suite ran under.
std::string error_under(const std::string& name, const std::string& value, void (*step)()) {
  const test_support::SavedEnv saved(name);
  testkit::set_env(name, value);
  SCOPED_TRACE(name + "=" + value);
  return test_support::error_of(step);
}

// Why a failed start of a program cannot be told from its exit status here, or
// "": Windows reports it always.
std::string failed_starts_unavailable() {
#ifdef _WIN32
  return "";
#else
  return test_support::why_failed_starts_are_exit_statuses();
#endif
}

// A file at ZARN_BIN that the system refuses to run.
std::string zarn_that_cannot_be_executed(const Sandbox& sandbox) {
  const fs::path not_executable = sandbox.zarn_dir() / "zarn-without-x-bit";
#ifdef _WIN32
  // Windows runs a file by its format, not by a permission.
  testkit::write_file(not_executable, "not a program\n");
#else
  testkit::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
#endif
  return testkit::path_text(not_executable);
}

struct SetUpFailure {
  const char* name;
  const char* variable;
  // The variable's value for the suite, in the sandbox.
  std::string (*value)(const Sandbox& sandbox);
  const char* text;  // the suite's own text before ": " and the diagnostic
  void (*step)();
  const char* call;  // on the line that each failure stands at
  // Why this system cannot set the row up, or "".
  std::string (*unavailable)() = [] { return std::string(); };
};

void PrintTo(const SetUpFailure& failure, std::ostream* out) { *out << failure.name; }

class SuiteSetUp : public testing::TestWithParam<SetUpFailure> {};

TEST_P(SuiteSetUp, FailsEveryCaseWithTheStepsTextAndTheErrorAsTheConsoleShowsIt) {
  const SetUpFailure& failure = GetParam();
  if (const std::string why = failure.unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Sandbox sandbox;
  const std::string value = failure.value(sandbox);
  testkit::Command command = sandbox.suite_command();
  command.env(failure.variable, value);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string diagnostic = error_under(failure.variable, value, failure.step);
  // The path that the diagnostic shows, whatever its bytes, shows as text.
  const std::string message =
      std::string(testkit::decode_utf8_lossy(concat({failure.text, ": ", diagnostic})).view());
  expect_outcome(sandbox, run, all_cases(message, message, message, message));
  EXPECT_NE(run.out.view().find(message), std::string_view::npos);
  EXPECT_TRUE(sandbox.situations_seen().empty());
  // At the step that failed, in the suite's own source, as an assertion's.
  for (const auto& [name, entry] : sandbox.report()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entry.failures.size(), 1U);
    const FailureLocation location = location_of(entry.failures.front());
    EXPECT_EQ(location.file, entry.file);
    EXPECT_THAT(source_line(entry.file, location.line), testing::HasSubstr(failure.call));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SuiteSetUp,
    testing::Values(
        SetUpFailure{"zarn_missing_at_the_located_path", "ZARN_BIN",
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(sandbox.zarn_dir() / "never-built" / "zarn");
                     },
                     "zarn binary must be built", locate_and_run_zarn, "fail("},
        SetUpFailure{"zarn_missing_at_a_path_that_is_not_utf8", "ZARN_BIN",
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(
                           sandbox.zarn_dir() / platform_support::name_that_is_not_text() / "zarn");
                     },
                     "zarn binary must be built", locate_and_run_zarn, "fail("},
        SetUpFailure{"zarn_that_cannot_be_executed", "ZARN_BIN", zarn_that_cannot_be_executed,
                     "failed to run zarn plugin-session-start", locate_and_run_zarn, "fail(",
                     failed_starts_unavailable},
        SetUpFailure{
            "temporary_directory_missing", platform_support::kTempDirVariable,
            [](const Sandbox& sandbox) { return testkit::path_text(sandbox.tmp() / "gone"); },
            "test set-up failed", create_temp_home, "setup_step("},
        SetUpFailure{"temporary_directory_missing_at_a_path_that_is_not_utf8",
                     platform_support::kTempDirVariable,
                     [](const Sandbox& sandbox) {
                       return testkit::path_text(sandbox.tmp() /
                                                 platform_support::name_that_is_not_text());
                     },
                     "test set-up failed", create_temp_home, "setup_step("}),
    [](const testing::TestParamInfo<SetUpFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Set-up failures that name their real cause: the whole message of each,
// where the system's own error alone would send the user to look elsewhere

// How the suite is run for one row, and what every case then says.
struct CauseSetting {
  std::vector<std::pair<std::string, std::string>> env;  // on top of the sandbox's
  std::string message;
  std::vector<std::string> launcher;  // starts the suite, when given
  std::string skip;                   // why this machine cannot set the row up
};

struct NamedCause {
  const char* name;
  CauseSetting (*set_up)(const Sandbox& sandbox);
};

void PrintTo(const NamedCause& cause, std::ostream* out) { *out << cause.name; }

std::string cannot_find() {
  return std::make_error_code(std::errc::no_such_file_or_directory).message();
}
std::string must_be_built(std::string_view diagnostic) {
  return concat({"zarn binary must be built: ", diagnostic});
}
[[maybe_unused]] std::string cannot_run(std::string_view diagnostic) {
  return concat({"failed to run zarn plugin-session-start: ", diagnostic});
}

// The working directory as the suite reads it back from the system.
fs::path working_directory(const Sandbox& sandbox) {
#ifdef _WIN32
  return sandbox.cwd();
#else
  return fs::canonical(sandbox.cwd());
#endif
}

// What the system says of `path` when asked for its status: on Windows a
// name with a control character in it is no name at all.
std::string status_error(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return error ? error.message() : "no error";
}

#ifndef _WIN32
// An executable script at `name` in the sandbox's zarn folder.
fs::path script(const Sandbox& sandbox, std::string_view name, std::string_view text) {
  fs::path path = sandbox.zarn_dir() / name;
  testkit::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// The suite in a mount namespace of its own, with a tmpfs mounted noexec at
// `mount_point` that holds a copy of the stand-in as "zarn", mode 0755. Gone
// with the namespace when the suite ends; the mount point stays empty here.
std::vector<std::string> noexec_launcher(const fs::path& mount_point) {
  constexpr const char* kMountCopyAndRun =
      R"(mount -t tmpfs -o noexec tmpfs "$1" && cp "$2" "$1/zarn" && chmod 755 "$1/zarn" && )"
      R"(shift 2 && exec "$@")";
  return {"/usr/bin/unshare", "--mount", "--propagation",
          "private",          "/bin/sh", "-c",
          kMountCopyAndRun,   "sh",      testkit::path_text(mount_point),
          kScriptedZarn};
}

// Why the noexec row cannot run here, or nothing: it needs root, the
// unshare program and a mount namespace in which it may mount a tmpfs.
std::string noexec_mount_unavailable(const Sandbox& sandbox) {
  if (std::string why = test_support::why_failed_starts_are_exit_statuses(); !why.empty()) {
    return why;
  }
  if (::geteuid() != 0) return "mounting a noexec tmpfs needs root";
  if (!fs::exists("/usr/bin/unshare")) return "no /usr/bin/unshare to make a mount namespace";
  const fs::path trial = sandbox.zarn_dir() / "noexec-trial";
  fs::create_directory(trial);
  testkit::Command command("/usr/bin/unshare");
  for (const char* arg : {"--mount", "--propagation", "private", "/bin/sh", "-c",
                          R"(mount -t tmpfs -o noexec tmpfs "$1")", "sh"}) {
    command.arg(arg);
  }
  command.arg(testkit::path_text(trial));
  const testkit::CapturedRun run = command.run();
  fs::remove(trial);
  if (!run.status.success()) {
    return concat({"cannot mount a noexec tmpfs in a mount namespace here: ", run.err.view()});
  }
  return "";
}
#endif

#ifdef _WIN32
constexpr std::string_view kPathSeparator = ";";
#else
constexpr std::string_view kPathSeparator = ":";
#endif

constexpr std::string_view kNotInPath =
    "no zarn executable named zarn-nightly in PATH (from ZARN_BIN: a name without a directory is "
    "looked up in PATH, as a shell does): looked in ";

std::vector<NamedCause> named_causes() {
  std::vector<NamedCause> table;
#ifndef _WIN32
  table.push_back({"script_whose_interpreter_is_missing", [](const Sandbox& sandbox) {
                     const std::string interpreter =
                         testkit::path_text(sandbox.zarn_dir() / "opt" / "py" / "bin" / "python3");
                     const fs::path tool =
                         script(sandbox, "zarn.py", concat({"#!", interpreter, "\nprint()\n"}));
                     return CauseSetting{
                         {{"ZARN_BIN", testkit::path_text(tool)}},
                         cannot_run(concat({"cannot start ", testkit::path_text(tool),
                                            ": the file exists, but its interpreter line is \"#!",
                                            interpreter, "\": bad interpreter: ", cannot_find()})),
                         {},
                         test_support::why_failed_starts_are_exit_statuses()};
                   }});
  table.push_back(
      {"script_written_with_windows_line_endings", [](const Sandbox& sandbox) {
         const fs::path tool = script(sandbox, "zarn.sh", "#!/bin/sh\r\nexit 0\r\n");
         return CauseSetting{
             {{"ZARN_BIN", testkit::path_text(tool)}},
             cannot_run(concat({"cannot start ", testkit::path_text(tool),
                                ": the file exists, but its interpreter line is "
                                "\"#!/bin/sh\\r\", which ends in a carriage return (the "
                                "file has Windows line endings): bad interpreter: ",
                                cannot_find()})),
             {},
             test_support::why_failed_starts_are_exit_statuses()};
       }});
  table.push_back(
      {"tool_on_a_file_system_mounted_noexec", [](const Sandbox& sandbox) {
         const fs::path mount_point = sandbox.zarn_dir() / "noexec";
         fs::create_directory(mount_point);
         const std::string tool = testkit::path_text(mount_point / "zarn");
         return CauseSetting{
             {{"ZARN_BIN", tool}},
             cannot_run(concat({"cannot start ", tool,
                                ": its file system is mounted noexec, which does not allow "
                                "executing files: ",
                                std::make_error_code(std::errc::permission_denied).message()})),
             noexec_launcher(mount_point),
             noexec_mount_unavailable(sandbox)};
       }});
  table.push_back({"zarn_bin_pasted_with_a_trailing_blank", [](const Sandbox&) {
                     const std::string value = concat({kScriptedZarn, " "});
                     return CauseSetting{
                         {{"ZARN_BIN", value}},
                         must_be_built(concat({"no zarn executable at \"", value,
                                               "\" (from ZARN_BIN): ", cannot_find()})),
                         {},
                         ""};
                   }});
#endif
  table.push_back(
      {"relative_zarn_bin_is_taken_from_the_working_directory", [](const Sandbox& sandbox) {
         const fs::path relative = fs::path("bin") / "zarn";
         return CauseSetting{
             {{"ZARN_BIN", testkit::path_text(relative)}},
             must_be_built(concat({"no zarn executable at ",
                                   testkit::path_text(working_directory(sandbox) / relative),
                                   " (from ZARN_BIN=", testkit::path_text(relative),
                                   ", relative to the working directory): ", cannot_find()})),
             {},
             ""};
       }});
  table.push_back({"bare_zarn_bin_found_nowhere_in_path", [](const Sandbox& sandbox) {
                     const fs::path first = sandbox.zarn_dir() / "bin-a";
                     const fs::path second = sandbox.zarn_dir() / "bin-b";
                     fs::create_directory(first);
                     fs::create_directory(second);
                     const std::string path = concat(
                         {testkit::path_text(first), kPathSeparator, testkit::path_text(second)});
                     return CauseSetting{{{"ZARN_BIN", "zarn-nightly"}, {"PATH", path}},
                                         must_be_built(concat({kNotInPath, path})),
                                         {},
                                         ""};
                   }});
#ifndef _WIN32
  table.push_back(
      {"bare_zarn_bin_whose_only_match_in_path_nobody_may_execute", [](const Sandbox& sandbox) {
         const fs::path first = sandbox.zarn_dir() / "bin-a";
         const fs::path second = sandbox.zarn_dir() / "bin-b";
         fs::create_directory(first);
         fs::create_directory(second);
         // A shell passes over it: the message says what it found there.
         const fs::path found = second / "zarn-nightly";
         testkit::write_file(found, "#!/bin/sh\n");
         fs::permissions(found, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
         const std::string path =
             concat({testkit::path_text(first), kPathSeparator, testkit::path_text(second)});
         return CauseSetting{
             {{"ZARN_BIN", "zarn-nightly"}, {"PATH", path}},
             must_be_built(concat({kNotInPath, path, "; ", testkit::path_text(found),
                                   " is there, but nobody may execute it (mode 0644)"})),
             {},
             ""};
       }});
#endif
  table.push_back({"zarn_bin_pasted_with_a_trailing_newline", [](const Sandbox&) {
                     const std::string value = concat({kScriptedZarn, "\n"});
                     return CauseSetting{
                         {{"ZARN_BIN", value}},
                         must_be_built(concat({"no zarn executable at \"", kScriptedZarn,
                                               "\\n\" (from ZARN_BIN): ",
                                               status_error(testkit::path_from_text(value))})),
                         {},
                         ""};
                   }});
  table.push_back({"temporary_directory_named_by_its_variable", [](const Sandbox& sandbox) {
                     const fs::path gone = sandbox.tmp() / "gone";
#ifdef _WIN32
                     // CreateDirectoryW's ERROR_PATH_NOT_FOUND.
                     const std::string cause = std::system_category().message(3);
#else
                     const std::string cause = cannot_find();
#endif
                     return CauseSetting{
                         {{platform_support::kTempDirVariable, testkit::path_text(gone)}},
                         concat({"test set-up failed: cannot create temporary directory ",
                                 testkit::path_text(gone / ".tmpXXXXXX"), " (from ",
                                 platform_support::kTempDirVariable, "): ", cause}),
                         {},
                         ""};
                   }});
  return table;
}

class SuiteNamedCause : public testing::TestWithParam<NamedCause> {};

TEST_P(SuiteNamedCause, FailsEveryCaseWithAMessageThatNamesTheCause) {
  const Sandbox sandbox;
  const CauseSetting setting = GetParam().set_up(sandbox);
  if (!setting.skip.empty()) GTEST_SKIP() << setting.skip;
  testkit::Command command = sandbox.suite_command({}, "json", setting.launcher);
  for (const auto& [name, value] : setting.env) command.env(name, value);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string& message = setting.message;
  expect_outcome(sandbox, run, all_cases(message, message, message, message));
  EXPECT_TRUE(sandbox.situations_seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteNamedCause, testing::ValuesIn(named_causes()),
                         [](const testing::TestParamInfo<NamedCause>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// What the child sees

std::string tree_line_for(std::string_view info_json) {
  return concat({"d zarnery\n", "d zarnery/phase33-test-clear\n",
                 "f zarnery/phase33-test-clear/info.json ", std::to_string(info_json.size()), "\n",
                 "f zarnery/phase33-test-clear/ready 0\n"});
}

TEST(SuiteInvocation, EachChildSeesExactlyItsArgumentsInputEnvironmentAndHome) {
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});

  Environment suite_env = own_environment();
  for (const auto& [name, value] : sandbox.suite_environment()) {
    if (value) {
      suite_env[name] = *value;
    } else {
      suite_env.erase(name);
    }
  }
  const testkit::CapturedRun run = sandbox.run_suite();
  expect_outcome(sandbox, run, all_cases(std::nullopt, std::nullopt, std::nullopt, std::nullopt));

  const std::vector<scripted_zarn::Record> children = sandbox.children();
  ASSERT_EQ(children.size(), 4U);
  const std::map<std::string, std::string> payloads = {{"startup", kStartupPayload},
                                                       {"velmor", kVelmorPayload},
                                                       {"handoff", kStartupPayload},
                                                       {"clear", kClearPayload}};
  std::set<std::string> homes;
  for (const scripted_zarn::Record& child : children) {
    SCOPED_TRACE(child.situation);
    EXPECT_EQ(child.argv, std::vector<std::string>{"plugin-session-start"});
    EXPECT_EQ(child.input, payloads.at(child.situation));
    EXPECT_EQ(child.cwd, testkit::path_text(sandbox.cwd()));
    EXPECT_EQ(child.ppid, children.front().ppid);
    EXPECT_NE(child.ppid, std::to_string(testkit::own_process_id()));

    const std::string home = child.env.count("LUMO_HOME") ? child.env.at("LUMO_HOME") : "";
    EXPECT_EQ(testkit::path_from_text(home).parent_path(), sandbox.tmp());
    EXPECT_TRUE(platform_support::is_temp_home_name(
        testkit::path_text(testkit::path_from_text(home).filename())))
        << home;
    homes.insert(home);

    Environment expected = suite_env;
    expected["LUMO_HOME"] = expected["HOME"] = expected["USERPROFILE"] = home;
    for (std::string_view name : SCRUBBED_VARIABLES) expected.erase(std::string(name));
    if (child.situation == "handoff") expected["ZARN_HANDOFF_CHILD"] = "1";
    if (child.situation == "clear") {
      expected["ZARN_SESSION_ID"] = kNil;
      expected["LUMO_TRAMPOLINE_GUARD"] = "1";
    }
    EXPECT_EQ(env_difference(child.env, expected), "");

    if (child.situation != "clear") {
      EXPECT_EQ(child.home_tree, "");
      EXPECT_FALSE(child.info_json.has_value());
      continue;
    }
    const std::string info = test_support::live_record_json(R"("phase33-test-clear")",
                                                            concat({"\"", kNil, "\""}), child.ppid);
    EXPECT_EQ(child.info_json.value_or("<missing>"), info);
    EXPECT_EQ(child.home_tree, tree_line_for(info));
  }
  EXPECT_EQ(homes.size(), 4U);
}

// ---------------------------------------------------------------------------
// The runner's side: its command line, selection, and outcomes that do not
// depend on it

TEST(SuiteRunner, ListsExactlyTheFourCasesInNameOrderWithoutRunningThem) {
  const Sandbox sandbox;
  const testkit::CapturedRun run = sandbox.run_suite({"--gtest_list_tests"});
  EXPECT_EQ(run.status, ExitStatus::exited(0));
  EXPECT_EQ(run.out, concat({SUITE_NAME, ".\n  ", CLEAR_CASE, "\n  ", STARTUP_CASE, "\n  ",
                             HANDOFF_CASE, "\n  ", WRAPPER_CASE, "\n"}));
  EXPECT_TRUE(sandbox.situations_seen().empty());
  EXPECT_EQ(sandbox.leftovers(), "");
}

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

void PrintTo(const CommandLine& line, std::ostream* out) { *out << line.name; }

// What the system says when `path`, which is not there, is read.
std::string missing_file_error(const fs::path& path) {
  try {
    testkit::read_file(path);
  } catch (const std::system_error& error) {
    return error.code().message();
  }
  return "<read>";
}

class SuiteCommandLine : public testing::TestWithParam<CommandLine> {};

TEST_P(SuiteCommandLine, EndsWithItsStatusAndSaysWhy) {
  const CommandLine& line = GetParam();
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  std::vector<std::string> args = line.args;
  std::string err = line.err;
  if (line.flags) {
    fs::create_directory(sandbox.out());
    const fs::path flags = sandbox.out() / "flags";
    if (*line.flags != "<missing>") testkit::write_file(flags, *line.flags);
    args.push_back("--gtest_flagfile=" + testkit::path_text(flags));
    for (std::size_t at = err.find("FLAGS"); at != std::string::npos; at = err.find("FLAGS", at)) {
      err.replace(at, 5, testkit::path_text(flags));
    }
    if (const std::size_t at = err.find("NOT_THERE"); at != std::string::npos) {
      err.replace(at, 9, missing_file_error(flags));
    }
  }
  testkit::Command command = sandbox.suite_command(args);
  for (const auto& [name, value] : line.env) command.env(name, value);

  const testkit::CapturedRun run = sandbox.run(command);

  EXPECT_EQ(run.status, ExitStatus::exited(static_cast<std::uint32_t>(line.status)));
  EXPECT_EQ(run.err.view(), err);
  EXPECT_TRUE(run.out.view().starts_with(line.out)) << run.out;
  EXPECT_EQ(sandbox.children().size(), line.children);
  if (line.status == testkit::kWrongCommandLine) {
    EXPECT_FALSE(fs::exists(sandbox.report_file())) << "a refused run wrote a report";
  }
  EXPECT_EQ(sandbox.leftovers(), "");
}

constexpr std::string_view kHelp = "This program contains tests written using Google Test.";

std::string refused(std::string_view why) { return concat({SUITE_NAME, ": ", why, "\n"}); }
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

// Two cases fail and two pass; what each needs is scripted into every sandbox.
const std::string kMixedVelmorOut = "<lumo-live-auto-pick>\n";
const std::string kMixedHandoffErr = "auto-pick refused\n";

void script_mixed(const Sandbox& sandbox) {
  sandbox.script("startup", {kEnvelope + "\n", ""});
  sandbox.script("velmor", {kMixedVelmorOut, ""});
  sandbox.script("handoff", {"", kMixedHandoffErr});
  sandbox.script("clear", {kReorientation, "", "exit 1"});
}

const Expected kMixedOutcome = all_cases(std::nullopt, std::nullopt, handoff_word(kMixedHandoffErr),
                                         velmor_tag(kMixedVelmorOut));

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
              (std::multiset<std::string>{kSituationOfCase.find(name)->second}));
  }
}

TEST(SuiteRunner, ShuffledRepeatedRunsEndEveryCaseTheSameWay) {
  const Sandbox sandbox;
  script_mixed(sandbox);

  const testkit::CapturedRun run =
      sandbox.run_suite({"--gtest_shuffle", "--gtest_random_seed=4242", "--gtest_repeat=2"});

  // The report holds the last repetition; both ran every case once.
  expect_outcome(sandbox, run, kMixedOutcome);
  EXPECT_EQ(sandbox.situations_seen(),
            (std::multiset<std::string>{"clear", "clear", "handoff", "handoff", "startup",
                                        "startup", "velmor", "velmor"}));
}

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

// A report that cannot be written fails the run and leaves its target as it
// was: never a part of a report where a CI server looks for one.
struct UnwritableReport {
  const char* name;
  fs::path (*target)(const Sandbox& sandbox);
  std::vector<std::string> launcher;
};

void PrintTo(const UnwritableReport& report, std::ostream* out) { *out << report.name; }

std::string what_is_at(const fs::path& path) {
  if (fs::is_directory(path)) return "<directory>";
  if (!fs::exists(path)) return "<nothing>";
  return testkit::read_file(path);
}

// The names in `folder`, in order, or nothing when it is no folder.
std::set<fs::path> names_in(const fs::path& folder) {
  std::set<fs::path> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path());
  return names;
}

std::vector<UnwritableReport> unwritable_reports() {
  std::vector<UnwritableReport> table = {
      {"file_where_its_directory_should_be",
       [](const Sandbox& sandbox) { return sandbox.cwd() / "sentinel" / "r.json"; },
       {}},
      {"directory_at_the_target", [](const Sandbox& sandbox) { return sandbox.zarn_dir(); }, {}}};
#ifndef _WIN32
  // A full disk, as a file size limit of 512 bytes makes it.
  table.push_back({"disk_full_midway",
                   [](const Sandbox& sandbox) { return sandbox.report_file(); },
                   {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "limited"}});
#endif
  return table;
}

class SuiteUnwritableReport : public testing::TestWithParam<UnwritableReport> {};

TEST_P(SuiteUnwritableReport, FailsTheRunAndLeavesTheTargetAsItWas) {
  const UnwritableReport& report = GetParam();
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  const fs::path target = report.target(sandbox);
  if (fs::is_directory(target.parent_path()) && !fs::exists(target)) {
    testkit::write_file(target, "earlier report\n");
  }
  const std::string before = what_is_at(target);
  const std::set<fs::path> beside = names_in(target.parent_path());
  const std::string output = "--gtest_output=json:" + testkit::path_text(target);

  const testkit::CapturedRun run =
      sandbox.run(sandbox.suite_command({output}, "json", report.launcher));

  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  EXPECT_THAT(run.err.str(),
              testing::HasSubstr(concat({SUITE_NAME, ": cannot write the report: "})));
  EXPECT_EQ(what_is_at(target), before);
  EXPECT_EQ(names_in(target.parent_path()), beside);
  EXPECT_EQ(sandbox.leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Reports, SuiteUnwritableReport, testing::ValuesIn(unwritable_reports()),
                         [](const testing::TestParamInfo<UnwritableReport>& info) {
                           return info.param.name;
                         });

#ifdef _WIN32
// The device is written into, as GoogleTest writes into it: no file takes its
// name, and an earlier report elsewhere is replaced whole, nothing beside it.
TEST(SuiteReportTarget, NulGetsTheReportAndAFileIsReplacedWhole) {
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  testkit::write_file(sandbox.report_file(), "earlier report\n");
  const std::set<fs::path> in_cwd = names_in(sandbox.cwd());

  const testkit::CapturedRun into_nul =
      sandbox.run(sandbox.suite_command({"--gtest_output=json:NUL"}));

  EXPECT_EQ(into_nul.status, ExitStatus::exited(0)) << into_nul.out << into_nul.err;
  EXPECT_EQ(into_nul.err.str(), "");
  EXPECT_EQ(names_in(sandbox.cwd()), in_cwd);
  EXPECT_EQ(testkit::read_file(sandbox.report_file()), "earlier report\n");
  EXPECT_EQ(sandbox.leftovers(), "");

  const testkit::CapturedRun into_file = sandbox.run_suite();

  EXPECT_EQ(into_file.status, ExitStatus::exited(0)) << into_file.out << into_file.err;
  EXPECT_EQ(sandbox.report().size(), 4U);
  EXPECT_EQ(sandbox.leftovers(), "");
}
#endif

#ifndef _WIN32
// ---------------------------------------------------------------------------
// A report never replaces what its path names

// How a row's suite runs: as this process; as a user that file permissions
// apply to ("nobody" when this process is root); or as root in a mount
// namespace of its own whose /dev is a tmpfs holding a null device and the
// links that lead to descriptors, so that the machine's /dev is never touched.
enum class RunAs { self, unprivileged, root_with_own_dev };

struct TargetRow {
  const char* name;
  RunAs run_as;
  std::string target;  // in the row's folder, unless absolute
  void (*arrange)(const fs::path& folder);
  const char* script;  // the shell script that runs the suite ("$@"), $0 the folder
  bool listing;        // the suite lists its cases instead of running them
  const char* reader;  // a FIFO of the folder read without blocking, or ""
  int status;
  const char* message;  // after "cannot write the report: ", FOLDER the folder
  bool report_on_stdout;
  std::string afterwards;  // the folder afterwards, as folder_listing() lists it
};

void PrintTo(const TargetRow& row, std::ostream* out) { *out << row.name; }

// The folder of the rows that run with a /dev of their own.
const fs::path kOwnDev = "/dev";
const std::string kOwnDevListed = "--- /dev afterwards\n";

// Makes the /dev of a row's own mount namespace, runs the suite, then lists
// that /dev on standard error after kOwnDevListed, as folder_listing() would.
const std::string kOwnDevScript =
    "mount -t tmpfs -o mode=0755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 &&\n"
    "  ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/1 /dev/stdout || exit 125\n"
    "\"$@\"\nstatus=$?\n"
    "echo '--- /dev afterwards' >&2\n"
    "for entry in /dev/* /dev/.[!.]*; do\n"
    "  name=${entry#/dev/}\n"
    "  if [ -L \"$entry\" ]; then echo \"$name -> $(readlink \"$entry\")\"\n"
    "  elif [ -c \"$entry\" ]; then echo \"$name: character device\"\n"
    "  elif [ -p \"$entry\" ]; then echo \"$name: FIFO\"\n"
    "  elif [ -e \"$entry\" ]; then echo \"$name: other\"\n"
    "  fi\n"
    "done >&2\n"
    "exit $status\n";

// `script` run by /bin/sh in a mount namespace of its own, with the arguments
// that follow as "$@".
std::vector<std::string> in_own_mount_namespace(const std::string& script) {
  return {"/bin/sh", "-c",
          "exec unshare --mount --propagation private /bin/sh -c \"$0\" own-dev \"$@\"", script};
}

// Why the rows that need a /dev of their own cannot run here; nullopt when
// they can.
std::optional<std::string> own_dev_unavailable() {
  if (!test_support::privileged()) return "making a /dev of its own takes root";
  const std::vector<std::string> probe = in_own_mount_namespace(kOwnDevScript);
  testkit::Command command(probe.front());
  for (std::size_t i = 1; i < probe.size(); ++i) command.arg(probe[i]);
  const testkit::CapturedRun run = command.arg("true").run();
  if (run.status == ExitStatus::exited(0)) return std::nullopt;
  return "no mount namespace with a /dev of its own here: " + run.err.str();
}

// A file's content as a row shows it: "report" for a whole report of a run
// of the four cases, otherwise the content without its last line feed.
std::string content_shown(std::string_view content) {
  const nlohmann::json json = nlohmann::json::parse(content, nullptr, false);
  if (!json.is_discarded() && json.is_object() && json.value("name", "") == "AllTests" &&
      json.value("tests", 0) == 4) {
    return "report";
  }
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return std::string(content);
}

// The permissions of a file, as " (mode 0604)", unless they are those that
// this process gives a new file.
std::string mode_shown(const fs::path& file) {
  static const mode_t kNewFileMode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || (info.st_mode & 07777) == kNewFileMode) return "";
  char shown[32];
  std::snprintf(shown, sizeof shown, " (mode %04o)", static_cast<unsigned>(info.st_mode & 07777));
  return shown;
}

// Each entry below `folder`, in order of name, with what it is: a link and
// its text, a directory, a FIFO, a device or a regular file and its content
// (and its permissions, where they are not a new file's).
void list_folder(const fs::path& folder, const fs::path& at, std::string& out) {
  std::vector<fs::path> entries;
  // A folder closed to this process (root opens any) shows as empty.
  std::error_code closed;
  for (const auto& entry : fs::directory_iterator(at, closed)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.lexically_relative(folder).native();
    switch (fs::symlink_status(entry).type()) {
      case fs::file_type::symlink:
        out += name + " -> " + fs::read_symlink(entry).native() + "\n";
        break;
      case fs::file_type::directory:
        out += name + "/\n";
        list_folder(folder, entry, out);
        break;
      case fs::file_type::fifo:
        out += name + ": FIFO\n";
        break;
      case fs::file_type::character:
        out += name + ": character device\n";
        break;
      case fs::file_type::regular:
        out += name + mode_shown(entry) + ": " + content_shown(testkit::read_file(entry)) + "\n";
        break;
      default:
        out += name + ": other\n";
    }
  }
}

std::string folder_listing(const fs::path& folder) {
  std::string listing;
  list_folder(folder, folder, listing);
  return listing;
}

// What can be read from `reader` now, without waiting.
std::string readable(const testkit::UniqueFd& reader) {
  std::string bytes;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(reader.get(), chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Whether the suite's standard output holds a report of its run, which
// GoogleTest's summary follows.
bool shows_a_report(std::string_view out) {
  const std::size_t start = out.find("\n{\n");
  const std::size_t end = out.find("\n}\n", start);
  return end != std::string_view::npos &&
         content_shown(out.substr(start + 1, end + 3 - (start + 1))) == "report";
}

std::string with_folder(std::string text, const fs::path& folder) {
  const std::size_t at = text.find("FOLDER");
  if (at != std::string::npos) text.replace(at, 6, folder.native());
  return text;
}

void make_fifo(const fs::path& path) {
  test_support::check(::mkfifo(path.c_str(), 0600), "cannot make the FIFO " + path.native());
}

// Every entry below `folder` handed over to `user`.
void hand_over_below(const fs::path& folder, const test_support::User& user) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    test_support::check(::lchown(entry.path().c_str(), user.uid, user.gid),
                        "cannot hand " + entry.path().native() + " over");
  }
}

const std::string kLongName = std::string(249, 'r') + ".json";  // 254 bytes

void nothing(const fs::path& /*folder*/) {}

void earlier_report(const fs::path& folder) {
  testkit::write_file(folder / "report.json", "earlier report\n");
}

void link_into_artifacts(const fs::path& folder) {
  fs::create_directory(folder / "artifacts");
  fs::create_symlink("artifacts/real.json", folder / "link.json");
}

const char* const kJustRun = "exec \"$@\"";

// The suite's standard output a pipe of the user's own, as a shell pipeline
// makes it: one that another user made cannot be opened again by its name.
const char* const kThroughOwnPipe =
    "exec 5>&1\nstatus=$({ { \"$@\"; echo $? >&6; } | cat >&5; } 6>&1)\nexit \"$status\"";

const std::string kOwnDevAfterwards =
    "fd -> /proc/self/fd\nnull: character device\nstdout -> /proc/self/fd/1\n";

const std::string kLongFolder(256, 'd');
const std::string kLongFolderMessage =
    "cannot examine FOLDER/" + kLongFolder + "/auto_pick_integration.json: File name too long";

// Runs a copy of the suite that reports into itself, and says afterwards
// whether the copy is still a program.
const char* const kCopyReportingIntoItself =
    "copy=\"$0/auto_pick_integration\"\ncp \"$1\" \"$copy\" && shift && \"$copy\" \"$@\"\n"
    "status=$?\nif head -c 4 \"$copy\" | grep -q ELF; then echo a program; else echo replaced; fi "
    ">\"$0/verdict\"\nrm -f \"$copy\"\nexit $status";

const TargetRow kTargetRows[] = {
    {"dev_null_as_root", RunAs::root_with_own_dev, "/dev/null", nothing, kJustRun, false, "", 0, "",
     false, kOwnDevAfterwards},
    {"dev_stdout_as_root", RunAs::root_with_own_dev, "/dev/stdout", nothing, kJustRun, false, "", 0,
     "", true, kOwnDevAfterwards},
    {"dev_stdout_unprivileged", RunAs::unprivileged, "/dev/stdout", nothing, kThroughOwnPipe, false,
     "", 0, "", true, ""},
    {"dev_fd_3_unprivileged", RunAs::unprivileged, "/dev/fd/3", nothing,
     "exec 3>\"$0/descriptor-3\" && exec \"$@\"", false, "", 0, "", false,
     "descriptor-3: report\n"},
    {"link_to_an_earlier_report", RunAs::self, "link.json",
     [](const fs::path& folder) {
       link_into_artifacts(folder);
       testkit::write_file(folder / "artifacts" / "real.json", "earlier report\n");
     },
     kJustRun, false, "", 0, "", false,
     "artifacts/\nartifacts/real.json: report\nlink.json -> artifacts/real.json\n"},
    {"link_leading_nowhere", RunAs::self, "link.json", link_into_artifacts, kJustRun, false, "", 0,
     "", false, "artifacts/\nartifacts/real.json: report\nlink.json -> artifacts/real.json\n"},
    // The report, a few kilobytes, fits in the FIFO's buffer until it is read.
    {"fifo_with_a_reader", RunAs::self, "pipe",
     [](const fs::path& folder) { make_fifo(folder / "pipe"); }, kJustRun, false, "pipe", 0, "",
     false, "pipe: FIFO\nread from pipe: report\n"},
    {"writable_report_in_a_read_only_folder", RunAs::unprivileged, "report.json",
     [](const fs::path& folder) {
       earlier_report(folder);
       fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
     },
     kJustRun, false, "", 0, "", false, "report.json: report\n"},
    {"name_of_254_bytes", RunAs::self, kLongName, nothing, kJustRun, false, "", 0, "", false,
     kLongName + ": report\n"},
    {"folders_not_made_yet", RunAs::self, "reports/today/report.json", nothing, kJustRun, false, "",
     0, "", false, "reports/\nreports/today/\nreports/today/report.json: report\n"},
    {"earlier_report_with_permissions_of_its_own", RunAs::self, "report.json",
     [](const fs::path& folder) {
       earlier_report(folder);
       fs::permissions(folder / "report.json",
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
     },
     kJustRun, false, "", 0, "", false, "report.json (mode 0604): report\n"},
    {"stale_partial_that_is_a_link", RunAs::self, "report.json",
     [](const fs::path& folder) {
       testkit::write_file(folder / "victim", "the victim's own\n");
       fs::create_symlink("victim", folder / "report.json.partial");
     },
     kJustRun, false, "", 0, "", false,
     "report.json: report\nreport.json.partial -> victim\nvictim: the victim's own\n"},
    // The reader keeps a suite that opens the FIFO from waiting for one.
    {"stale_partial_that_is_a_fifo", RunAs::self, "report.json",
     [](const fs::path& folder) { make_fifo(folder / "report.json.partial"); }, kJustRun, false,
     "report.json.partial", 0, "", false,
     "report.json: report\nreport.json.partial: FIFO\nread from report.json.partial: \n"},
    // A listing, since the limit would stop the files of the tool's runs too.
    {"file_size_limit", RunAs::self, "report.json", earlier_report, "ulimit -f 1 && exec \"$@\"",
     true, "", 1, "cannot write FOLDER/report.json: File too large", false,
     "report.json: earlier report\n"},
    // A folder that cannot be examined for the numbered file that "DIR/" asks
    // for fails the run before any case runs, naming the system's error.
    {"folder_that_is_a_link_loop", RunAs::self, "loop/",
     [](const fs::path& folder) { fs::create_symlink("loop", folder / "loop"); }, kJustRun, false,
     "", 1,
     "cannot examine FOLDER/loop/auto_pick_integration.json: Too many levels of symbolic links",
     false, "loop -> loop\n"},
    {"folder_with_a_name_longer_than_255_bytes", RunAs::self, kLongFolder + "/", nothing, kJustRun,
     false, "", 1, kLongFolderMessage.c_str(), false, ""},
    {"folder_below_one_that_may_not_be_searched", RunAs::unprivileged, "closed/reports/",
     [](const fs::path& folder) {
       fs::create_directory(folder / "closed");
       fs::permissions(folder / "closed", fs::perms::owner_read);
     },
     kJustRun, false, "", 1,
     "cannot examine FOLDER/closed/reports/auto_pick_integration.json: Permission denied", false,
     "closed/\n"},
    // A program that is running is never written, the suite itself least of
    // all, as GoogleTest's own open is refused.
    {"running_copy_of_the_suite_itself", RunAs::self, "auto_pick_integration", nothing,
     kCopyReportingIntoItself, false, "", 1,
     "cannot open FOLDER/auto_pick_integration for writing: Text file busy", false,
     "verdict: a program\n"},
};

class SuiteReportTarget : public testing::TestWithParam<TargetRow> {};

TEST_P(SuiteReportTarget, StaysWhatItIsAndGetsTheReportAsWithGoogleTest) {
  const TargetRow& row = GetParam();
  if (row.script == kCopyReportingIntoItself && !test_support::why_emulated().empty()) {
    GTEST_SKIP() << test_support::why_emulated() << ": the suite starts through a launcher of the "
                 << "build machine, and a copy of that is not the program that runs";
  }
  Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  fs::create_directory(sandbox.out());
  std::vector<std::string> launcher = {"/bin/sh", "-c", row.script, sandbox.out().native()};
  fs::path folder = sandbox.out();
  if (row.run_as == RunAs::root_with_own_dev) {
    if (const std::optional<std::string> reason = own_dev_unavailable()) GTEST_SKIP() << *reason;
    launcher = in_own_mount_namespace(kOwnDevScript);
    folder = kOwnDev;
  } else {
    row.arrange(folder);
  }
  if (row.run_as == RunAs::unprivileged && test_support::privileged()) {
    const std::optional<test_support::User> nobody = test_support::unprivileged_user();
    if (!nobody) GTEST_SKIP() << "running as root, with no user \"nobody\" to become";
    const std::string unreachable = sandbox.hand_over_to(*nobody);
    if (!unreachable.empty()) {
      GTEST_SKIP() << "user \"nobody\" cannot run the suite from the sandbox: " << unreachable;
    }
    hand_over_below(folder, *nobody);
    launcher.insert(launcher.begin(), test_support::build_paths::kAsUnprivilegedUser);
  }
  testkit::UniqueFd reader;
  if (*row.reader != '\0') {
    reader =
        testkit::UniqueFd(::open((folder / row.reader).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.is_open());
  }
  std::vector<std::string> args = {"--gtest_output=json:" + (folder / row.target).native()};
  if (row.listing) args.emplace_back("--gtest_list_tests");

  const testkit::CapturedRun run = sandbox.run(sandbox.suite_command(args, "json", launcher));

  std::string message = run.err.str();
  std::string afterwards;
  if (row.run_as == RunAs::root_with_own_dev) {
    const std::size_t listed = message.find(kOwnDevListed);
    ASSERT_NE(listed, std::string::npos) << message;
    afterwards = message.substr(listed + kOwnDevListed.size());
    message.erase(listed);
  } else {
    afterwards = folder_listing(folder);
  }
  if (reader.is_open()) {
    afterwards +=
        "read from " + std::string(row.reader) + ": " + content_shown(readable(reader)) + "\n";
  }
  EXPECT_EQ(run.status, ExitStatus::exited(row.status)) << run.out << run.err;
  EXPECT_EQ(message, *row.message == '\0' ? ""
                                          : concat({SUITE_NAME, ": cannot write the report: ",
                                                    with_folder(row.message, folder), "\n"}));
  EXPECT_EQ(afterwards, row.afterwards);
  EXPECT_EQ(shows_a_report(run.out.view()), row.report_on_stdout) << run.out;
  EXPECT_EQ(sandbox.leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Reports, SuiteReportTarget, testing::ValuesIn(kTargetRows),
                         [](const testing::TestParamInfo<TargetRow>& info) {
                           return std::string(info.param.name);
                         });

// Linux's fs.protected_symlinks at 1, the distributions' default, for as long
// as this object lives; what it was before afterwards.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() = default;
  ProtectedSymlinks(const ProtectedSymlinks&) = delete;
  ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;
  ~ProtectedSymlinks() {
    if (!previous_.empty()) set(previous_);
  }

  // Why the protection cannot be had here; "" once it is on.
  std::string enable() {
    if (!fs::exists(kSetting)) return concat({"no ", kSetting, " on this system"});
    const std::string current = testkit::read_file(kSetting);
    if (current == "1\n") return "";
    if (!set("1")) return concat({"cannot write ", kSetting, " here (", std::strerror(errno), ")"});
    previous_ = current;
    return "";
  }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

  static bool set(const std::string& value) {
    const testkit::UniqueFd file(::open(kSetting, O_WRONLY | O_CLOEXEC));
    return file.is_open() &&
           ::write(file.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size());
  }

  std::string previous_;
};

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

// A link that another user left in a sticky world-writable folder is one
// that the kernel does not follow for root: the report's open is refused as
// GoogleTest's is, and the file it points to stays as it was.
TEST(SuiteReportTarget, LinkThatTheKernelProtectsIsRefusedAndItsTargetKept) {
  if (!test_support::privileged()) GTEST_SKIP() << "the link must be another user's: needs root";
  const std::optional<test_support::User> nobody = test_support::unprivileged_user();
  if (!nobody) GTEST_SKIP() << "no user \"nobody\" to own the link";
  ProtectedSymlinks protection;
  if (const std::string reason = protection.enable(); !reason.empty()) GTEST_SKIP() << reason;
  Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  fs::create_directory(sandbox.out());
  const fs::path shared = sandbox.out() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path victim = sandbox.out() / "root-only.json";
  testkit::write_file(victim, "root's own\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = shared / "report.json";
  fs::create_symlink(victim, link);
  test_support::check(::lchown(link.c_str(), nobody->uid, nobody->gid),
                      "cannot hand the link over");

  const testkit::CapturedRun run =
      sandbox.run(sandbox.suite_command({"--gtest_output=json:" + link.native()}));

  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out;
  EXPECT_EQ(run.err.str(),
            concat({SUITE_NAME, ": cannot write the report: cannot open ", link.native(),
                    " for writing: ", std::make_error_code(std::errc::permission_denied).message(),
                    "\n"}));
  EXPECT_EQ(testkit::read_file(victim), "root's own\n");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_listing(shared), "report.json -> " + victim.native() + "\n");
  EXPECT_EQ(sandbox.leftovers(), "");
}
#endif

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

// ---------------------------------------------------------------------------
// The README's sample of a failure is what the suite prints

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
