// The acceptance suite run against scripted_zarn, a stand-in whose output a
// table scripts, in a sandbox of the run's own: the suite's TMPDIR, HOME and
// working directory, which must look the same afterwards, and the stand-in's
// script and records. With it, what the suite is known to send and say, and
// the check of a whole run's outcome, for the suite's tests of each facility.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/text/concat.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/platform_support.hpp"
#include "tests/support/scripted_zarn.hpp"
#include "tests/support/working_directory.hpp"

#ifndef _WIN32
#include "tests/support/system_probes.hpp"
#include "tests/support/unprivileged.hpp"
#endif

namespace suite_run {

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

// The stand-in's name for the situation that each case puts it in, by case:
// scripted_zarn tells the situation from what the child is given.
struct CaseSituation {
  std::string_view name;
  std::string_view situation;
};
inline constexpr CaseSituation kSituationOfCase[] = {
    {CLEAR_CASE, "clear"},
    {STARTUP_CASE, "startup"},
    {HANDOFF_CASE, "handoff"},
    {WRAPPER_CASE, "velmor"},
};

// The situation of the case `name`, or "" for a name that is no case.
constexpr std::string_view situation_of(std::string_view name) {
  for (const CaseSituation& entry : kSituationOfCase) {
    if (entry.name == name) return entry.situation;
  }
  return "";
}

constexpr bool every_case_has_a_situation() {
  for (const std::string_view name : auto_pick::CASE_NAMES) {
    if (situation_of(name).empty()) return false;
  }
  return true;
}
static_assert(every_case_has_a_situation(),
              "each case of the suite needs its stand-in's situation");

// The situations of a whole run of the suite, `runs` times each.
inline std::multiset<std::string> every_situation(int runs = 1) {
  std::multiset<std::string> situations;
  for (int run = 0; run < runs; ++run) {
    for (const std::string_view name : auto_pick::CASE_NAMES) {
      situations.emplace(situation_of(name));
    }
  }
  return situations;
}

using testkit::concat;

inline std::string exited_non_zero(std::string_view status, std::string_view err) {
  return concat({"zarn plugin-session-start exited non-zero: status=", status, " stderr=", err});
}
inline std::string no_envelope(std::string_view out, std::string_view err) {
  return concat(
      {"expected stdout to contain a hookSpecificOutput line with <lumo-live-auto-pick>; "
       "got stdout:\n",
       out, "\nstderr:\n", err});
}
inline std::string no_event(std::string_view line) {
  return concat({"envelope must carry SessionStart hookEventName; got: ", line});
}
inline std::string no_tag(std::string_view line) {
  return concat({"envelope must contain <lumo-live-auto-pick> tag; got: ", line});
}
inline std::string velmor_tag(std::string_view out) {
  return concat({"velmor-wrapper session must NOT emit <lumo-live-auto-pick>; got stdout:\n", out});
}
inline std::string velmor_word(std::string_view err) {
  return concat({"velmor-wrapper rejection must be SILENT on stderr; got stderr:\n", err});
}
inline std::string handoff_tag(std::string_view out) {
  return concat(
      {"ZARN_HANDOFF_CHILD=1 must reject <lumo-live-auto-pick> emission; got stdout:\n", out});
}
inline std::string handoff_word(std::string_view err) {
  return concat({"ZARN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n", err});
}
inline std::string clear_tag(std::string_view out) {
  return concat(
      {"source=clear must NOT emit <lumo-live-auto-pick> (disjointness with reorientation "
       "path); got stdout:\n",
       out});
}
inline std::string clear_word(std::string_view err) {
  return concat({"source=clear path must be SILENT on auto-pick stderr; got stderr:\n", err});
}
inline std::string died_by_signal(std::string_view status, std::string_view err) {
  return concat({"zarn plugin-session-start died by a signal: status=", status, " stderr=", err});
}
// `name` is the error's name, or empty for a code that Windows does not name.
inline std::string died_by_ntstatus(std::string_view name, std::string_view status,
                                    std::string_view err) {
  const std::string named = name.empty() ? "" : concat({" (", name, ")"});
  return concat({"zarn plugin-session-start died by an NTSTATUS error", named, ": status=", status,
                 " stderr=", err});
}

inline std::string printable(std::string_view bytes) {
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Equality of texts that may be megabytes long: a failure shows where they
// part, not both texts whole.
inline testing::AssertionResult same_text(std::string_view actual, std::string_view expected) {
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

inline std::string marker(std::string_view name) { return concat({"suite-own-", name}); }
inline std::string lower(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The text after the location line of a failure in a report.
inline std::string message_of(const std::string& failure) {
  const std::size_t location_end = failure.find('\n');
  return location_end == std::string::npos ? "" : failure.substr(location_end + 1);
}

// Where a failure in a report stands: "file:line" before its message.
struct FailureLocation {
  std::string file;
  int line = 0;
};

inline FailureLocation location_of(const std::string& failure) {
  const std::size_t location_end = failure.find('\n');
  const std::size_t colon = failure.rfind(':', location_end);
  if (location_end == std::string::npos || colon == std::string::npos) return {};
  return {failure.substr(0, colon), std::stoi(failure.substr(colon + 1, location_end - colon - 1))};
}

// Line `number` (from 1) of a file of the repository.
inline std::string source_line(const std::string& file, int number) {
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
inline std::string without_emulators_lines(std::string message) {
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

  // Where the copies of the programs go that a user other than this
  // process's runs.
  fs::path programs() const { return root_.path() / "bin"; }

  // Anything the run left in the suite's TMPDIR, or changed in its HOME or
  // working directory, and anything beside the sandbox's report, such as a
  // file it was written to first; empty when the run changed none of them.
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
    return test_support::why_the_user_cannot_run(suite_);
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
inline void expect_outcome(const Sandbox& sandbox, const testkit::CapturedRun& run,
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

// A case of the suite and the message that it fails with.
using CaseFailure = std::pair<std::string_view, std::string>;

// Every case of the suite passes but those that `failing` names, each with its
// message: a row names the cases that it fails, and a case added to the suite
// passes in every row that does not name it.
inline Expected passing_but(std::initializer_list<CaseFailure> failing = {}) {
  Expected expected;
  for (const std::string_view name : auto_pick::CASE_NAMES) expected.emplace(name, std::nullopt);
  for (const auto& [name, message] : failing) expected.insert_or_assign(std::string(name), message);
  return expected;
}

// Every case of the suite fails with `message`.
inline Expected failing_with(const std::string& message) {
  Expected expected;
  for (const std::string_view name : auto_pick::CASE_NAMES) expected.emplace(name, message);
  return expected;
}

// ---------------------------------------------------------------------------
// Scripted output

const std::string kEnvelope(test_support::kEnvelope);
const std::string kUnrelatedEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"welcome"}})";
const std::string kReorientation =
    "<skyloom-reorientation>\nresume phase33 where it stopped\n</skyloom-reorientation>\n";
const std::string kReplacement = "\xEF\xBF\xBD";

// Output that no report format carries as it stands: a NUL, C0 controls, an
// escape sequence, the two noncharacters, a lone invalid byte, a carriage
// return, markup and the end of a CDATA section; and how the suite shows it.
inline constexpr char kHostileBytes[] =
    "a\0b\x01"
    "c\x1B[31m\xEF\xBF\xBE\xEF\xBF\xBF\xFF\r\n<&>\"']]> caf\xC3\xA9";
const std::string kHostile(kHostileBytes, sizeof kHostileBytes - 1);
const std::string kHostileShown =
    "a\\0b\x01"
    "c\x1B[31m\xEF\xBF\xBE\xEF\xBF\xBF" +
    kReplacement + "\r\n<&>\"']]> caf\xC3\xA9";
}  // namespace suite_run
