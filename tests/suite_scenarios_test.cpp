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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "testkit/build_executable.hpp"
#include "testkit/command.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable. own_environment() reads it to learn
// what the suite inherits from this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;

// Both paths arrive as macros from the build and must expand to string literals, because a
// constexpr pointer cannot be initialized from a run-time string.
constexpr const char* kSuite = AUTO_PICK_SUITE_PATH;
constexpr const char* kScriptedZarn = SCRIPTED_ZARN_PATH;

// ---------------------------------------------------------------------------
// What the suite is known to send and say

const std::string kNil = "00000000-0000-4000-8000-000000000000";
// Built from kNil during dynamic initialization, so kNil has to stay above it in this file;
// namespace-scope objects of one file are initialized in the order of their definitions. The
// invocation test pins the length of this text at 72 bytes.
const std::string kStartupPayload = R"({"source":"startup","session_id":")" + kNil + R"("})";
const std::string kVelmorPayload =
    R"({"source":"startup","agent_type":"velmor","session_id":")" + kNil + R"("})";
const std::string kClearPayload = R"({"source":"clear","session_id":")" + kNil + R"("})";

// The case names below sort in the order clear, startup, handoff, velmor. That is also the
// iteration order of every Expected map and the order that the listing test demands, so a renamed
// case may have to move there too.
constexpr std::string_view kSuiteName = "auto_pick_integration";
constexpr std::string_view kClearCase = "coexists_with_skyloom_reorientation_on_clear";
constexpr std::string_view kStartupCase = "emits_auto_pick_on_clean_startup";
constexpr std::string_view kHandoffCase = "rejects_silently_when_handoff_child";
constexpr std::string_view kVelmorCase = "rejects_velmor_wrapper_agent_type";

// The stand-in's name for the situation that each case puts it in.
const std::map<std::string, std::string, std::less<>> kSituationOfCase = {
    {std::string(kClearCase), "clear"},
    {std::string(kStartupCase), "startup"},
    {std::string(kHandoffCase), "handoff"},
    {std::string(kVelmorCase), "velmor"},
};

// Concatenates by length, so a piece that holds NUL bytes is kept whole. The views may point at
// temporaries such as std::to_string(7), which live until the full expression that contains the
// call ends.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) joined.append(piece);
  return joined;
}

// `err` is the text as the suite shows it, not the raw stream: a test with invalid UTF-8 or NUL
// bytes passes the form with U+FFFD or a written-out \0 already put in.
std::string exited_non_zero(std::string_view status, std::string_view err) {
  return join({"zarn plugin-session-start exited non-zero: status=", status, " stderr=", err});
}
std::string no_envelope(std::string_view out, std::string_view err) {
  return join(
      {"expected stdout to contain a hookSpecificOutput line with <lumo-live-auto-pick>; "
       "got stdout:\n",
       out, "\nstderr:\n", err});
}
// `line` is the first output line that the suite picks as the envelope, without its LF or CRLF,
// and not the whole of stdout as in no_envelope().
std::string no_event(std::string_view line) {
  return join({"envelope must carry SessionStart hookEventName; got: ", line});
}
std::string no_tag(std::string_view line) {
  return join({"envelope must contain <lumo-live-auto-pick> tag; got: ", line});
}
std::string velmor_tag(std::string_view out) {
  return join({"velmor-wrapper session must NOT emit <lumo-live-auto-pick>; got stdout:\n", out});
}
std::string velmor_word(std::string_view err) {
  return join({"velmor-wrapper rejection must be SILENT on stderr; got stderr:\n", err});
}
std::string handoff_tag(std::string_view out) {
  return join(
      {"ZARN_HANDOFF_CHILD=1 must reject <lumo-live-auto-pick> emission; got stdout:\n", out});
}
std::string handoff_word(std::string_view err) {
  return join({"ZARN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n", err});
}
std::string clear_tag(std::string_view out) {
  return join(
      {"source=clear must NOT emit <lumo-live-auto-pick> (disjointness with reorientation "
       "path); got stdout:\n",
       out});
}
std::string clear_word(std::string_view err) {
  return join({"source=clear path must be SILENT on auto-pick stderr; got stderr:\n", err});
}

// ---------------------------------------------------------------------------
// Small helpers

std::string read_bytes(const fs::path& path) {
  // A file that cannot be opened reads as an empty string here, without an error. leftovers()
  // relies on this to notice a deleted sentinel, while a missing report makes the JSON parser in
  // report() throw.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps an absent file apart from an empty one, which read_bytes() alone cannot do.
std::optional<std::string> read_if_present(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_bytes(path);
}

// Each NUL ends an item, so "a\0b\0" gives {a, b} with no empty item at the end, while "a\0\0b"
// keeps the empty one in the middle. A last item without a NUL is kept as well.
std::vector<std::string> split_nul(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t end = list.find('\0');
    items.emplace_back(list.substr(0, end));
    // Without the npos case, end + 1 would wrap round to 0, nothing would be removed, and the loop
    // would not end on an unterminated last item.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return items;
}

using Environment = std::map<std::string, std::string>;

// Splits at the first equals sign, so "A=b=c" gives A the value "b=c". An entry without the sign
// becomes a name with an empty value, and a repeated name keeps its last value.
Environment environment_of(const std::vector<std::string>& assignments) {
  Environment env;
  for (const std::string& assignment : assignments) {
    const std::size_t equals = assignment.find('=');
    env[assignment.substr(0, equals)] =
        equals == std::string::npos ? "" : assignment.substr(equals + 1);
  }
  return env;
}

Environment own_environment() {
  std::vector<std::string> assignments;
  for (char** entry = environ; *entry != nullptr; ++entry) assignments.emplace_back(*entry);
  return environment_of(assignments);
}

// Names whose values differ between two environments, for a readable failure.
std::string env_difference(const Environment& actual, const Environment& expected) {
  // The union of both sides' names is walked, so a variable that only one side has is reported
  // too. The set sorts the names, which keeps the output stable.
  std::set<std::string> names;
  for (const auto& [name, value] : actual) names.insert(name);
  for (const auto& [name, value] : expected) names.insert(name);
  std::string difference;
  for (const std::string& name : names) {
    const auto a = actual.find(name);
    const auto e = expected.find(name);
    // The quotes keep an empty value, shown as "", apart from a variable that is not there at all.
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
  // Dumping as a JSON string escapes control and non-ASCII characters and keeps everything on one
  // line. The replace handler matters because the default one throws on invalid UTF-8, which the
  // scripted streams contain on purpose.
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// GoogleTest writes each byte of a failure message that is not ASCII as its
// own \u00XX escape where char is signed, so a U+FFFD arrives as three code
// points below U+0100; this turns them back into the bytes of the message.
std::string message_bytes(const std::string& parsed) {
  // Where char is unsigned, the bytes were not escaped one by one, so the parsed text already is
  // the message.
  if constexpr (!std::is_signed_v<char>) return parsed;
  std::string bytes;
  bytes.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto lead = static_cast<unsigned char>(parsed[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < parsed.size()) {
      const auto next = static_cast<unsigned char>(parsed[++i]);
      // Joins the two UTF-8 bytes of one code point into one byte. For U+FFFD, whose bytes are EF
      // BF BD, the parsed text holds C3 AF C2 BF C2 BD: C3 AF gives (3 << 6) | 0x2F = 0xEF, and
      // the next pairs give 0xBF and 0xBD.
      bytes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F)));
    } else {
      // Reached by any other lead byte and by a C2 or C3 that ends the text. The test is marked as
      // failed, but the text is returned as parsed so that the caller's comparison still has
      // something to show.
      ADD_FAILURE() << "report holds a character beyond U+00FF at byte " << i;
      return parsed;
    }
  }
  return bytes;
}

// Equality of texts that may be megabytes long: a failure shows where they
// part, not both texts whole.
testing::AssertionResult same_text(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  // The form with four iterators stops at the end of the shorter text. If one text is a prefix of
  // the other, as "abc" is of "abcd", they part at byte 3, the shorter length.
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(parted.first - actual.begin());
  // Starts the excerpt up to 60 bytes before the difference; the test against 60 keeps the
  // unsigned subtraction from wrapping. `from` cannot exceed either size, so both substr calls
  // below stay in range.
  const std::size_t from = at > 60 ? at - 60 : 0;
  return testing::AssertionFailure()
         << "texts part at byte " << at << " (got " << actual.size() << " bytes, want "
         << expected.size() << ")\n  got:  " << printable(actual.substr(from, 160))
         << "\n  want: " << printable(expected.substr(from, 160));
}

// The suite has no working-directory option, and the stand-in must be seen to
// inherit the suite's, so the suite is started from inside the sandbox.
class ScopedWorkingDirectory {
 public:
  // The old directory is read in the initializer list, before the body changes it. The working
  // directory belongs to the whole process, so two of these must not be alive in different threads
  // at once.
  explicit ScopedWorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  // A copy would change the directory back a second time, at whatever moment it happened to be
  // destroyed.
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory() {
    // The overload with an error code is used because an exception that leaves a destructor ends
    // the program.
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }

 private:
  fs::path previous_;
};

// ---------------------------------------------------------------------------
// The sandbox of one suite run

// How the stand-in reacts in one situation.
struct Reaction {
  std::string out;
  std::string err;
  std::string end = "exit 0";
};

// What one case reported: where the runner says it is defined, whether it
// ran, and its failure messages without the location line that GoogleTest
// puts in front of each.
struct CaseReport {
  std::string file;
  int line = 0;
  bool ran = false;
  std::vector<std::string> failures;
};
using Report = std::map<std::string, CaseReport>;

// What the stand-in recorded of one invocation.
struct ChildRecord {
  // `situation` comes from the name of the record's directory and the other fields from the files
  // in it. `info_json` is empty when no such file was recorded, which is what the cases other than
  // clear must show.
  std::string situation;
  std::vector<std::string> argv;
  std::string input;
  Environment env;
  std::string cwd;
  std::string ppid;
  std::string home_tree;
  std::optional<std::string> info_json;
};

// Variables that must not pass from the suite's own environment to a child. Two of them,
// ZARN_HANDOFF_CHILD and LUMO_TRAMPOLINE_GUARD, are set anew to "1" by the suite for the handoff
// and clear cases, so a child may hold the name but not the marker.
constexpr std::string_view kScrubbed[] = {"ZARN_HANDOFF_CHILD", "LUMO_TRAMPOLINE_GUARD",
                                          "ZARN_ECHO_COMMUNE", "ZARN_SKIP_RESUME",
                                          "CLAUDE_CODE_TEAM_NAME"};

// The value contains the variable's own name, so a marker that turns up in a child tells which
// variable it came from.
std::string marker(std::string_view name) { return join({"suite-own-", name}); }
std::string lower(std::string_view name) {
  std::string lowered(name);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a signed char can hold.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// A test first calls script() for the situations it cares about, then run() or run_suite(), and
// only then report(), children() and leftovers(), which read what that run wrote to disk. The
// object keeps no results itself, so a second run in the same sandbox replaces the report but adds
// to the children's records.
class Sandbox {
 public:
  static constexpr std::string_view kSentinel = "left alone\n";

  Sandbox() : root_(testkit::TempDir::create()) {
    for (const char* name : {"tmp", "home", "cwd", "zarn"})
      fs::create_directory(root_.path() / name);
    // HOME and the working directory each get a file that leftovers() later checks by content. The
    // temporary directory gets none, since it has to be empty after the run.
    testkit::write_file(home() / "sentinel", kSentinel);
    testkit::write_file(cwd() / "sentinel", kSentinel);
  }

  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path home() const { return root_.path() / "home"; }
  fs::path cwd() const { return root_.path() / "cwd"; }
  fs::path zarn_dir() const { return root_.path() / "zarn"; }
  // Lies beside the tmp, home and cwd directories and not inside them, as leftovers() would
  // otherwise take the report for something the suite left behind.
  fs::path report_file() const { return root_.path() / "report.json"; }

  // Writes all three files each time, so scripting a situation again replaces its earlier reaction
  // completely.
  void script(const std::string& situation, const Reaction& reaction) const {
    testkit::write_file(zarn_dir() / (situation + ".out"), reaction.out);
    testkit::write_file(zarn_dir() / (situation + ".err"), reaction.err);
    testkit::write_file(zarn_dir() / (situation + ".end"), reaction.end);
  }

  // The suite's environment on top of this process's own: each variable that
  // the suite must keep from its children carries a marker, in upper case and
  // in lower case, and TMPDIR, HOME and the zarn to run point into the sandbox.
  std::vector<std::pair<std::string, std::optional<std::string>>> suite_environment() const {
    // A value of nullopt means that the variable is to be removed, which is not the same as
    // setting it to an empty string. suite_command() and the invocation test both apply this list
    // by that rule, so the expected environment cannot drift from the real one.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZARN_BIN", kScriptedZarn},
        {"SCRIPTED_ZARN_DIR", zarn_dir().native()},
        {"TMPDIR", tmp().native()},
        {"HOME", home().native()},
        {"USERPROFILE", "/suite/own/userprofile"},
        {"LUMO_HOME", "/suite/own/lumo-home"},
        {"ZARN_SESSION_ID", marker("ZARN_SESSION_ID")},
        {"SCRIPTED_PASSTHROUGH", "reaches every child"},
    };
    // Only the upper-case name is to be scrubbed. The lower-case twin must reach the child with
    // its marker, which shows that the suite compares names exactly. ZARN_SESSION_ID above is not
    // in the list either: its marker passes through, except in the clear case, where the suite
    // sets the value itself.
    for (std::string_view name : kScrubbed) {
      env.emplace_back(std::string(name), marker(name));
      env.emplace_back(lower(name), marker(lower(name)));
    }
    // The runner's own variables would change what the suite runs or how its
    // console output looks.
    for (const char* name :
         {"GTEST_FILTER", "GTEST_OUTPUT", "GTEST_SHUFFLE", "GTEST_REPEAT", "GTEST_TOTAL_SHARDS",
          "GTEST_SHARD_INDEX", "GTEST_FAIL_FAST", "GTEST_BREAK_ON_FAILURE",
          "GTEST_THROW_ON_FAILURE", "GTEST_ALSO_RUN_DISABLED_TESTS", "GTEST_COLOR", "GTEST_BRIEF",
          "GTEST_PRINT_TIME"}) {
      env.emplace_back(name, std::nullopt);
    }
    return env;
  }

  // Returns the command without running it, so that a test can still override a variable, as the
  // set-up tests do with ZARN_BIN and TMPDIR, before it hands the command to run().
  testkit::Command suite_command(const std::vector<std::string>& args = {}) const {
    testkit::Command command(kSuite);
    command.arg("--gtest_output=json:" + report_file().native());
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

  testkit::CapturedRun run(const testkit::Command& command) const {
    // The guard has to outlive command.run(), because the child takes its working directory from
    // this process when it starts.
    const ScopedWorkingDirectory inside(cwd());
    return command.run();
  }

  testkit::CapturedRun run_suite(const std::vector<std::string>& args = {}) const {
    return run(suite_command(args));
  }

  // Reads GoogleTest's JSON report, so a run that wrote none, such as a plain listing, must not be
  // followed by this call. Cases are keyed by name alone; the check on the suite name below is
  // what makes that sufficient.
  Report report() const {
    const nlohmann::json json = nlohmann::json::parse(read_bytes(report_file()));
    Report report;
    for (const auto& suite : json.at("testsuites")) {
      EXPECT_EQ(suite.at("name"), kSuiteName);
      for (const auto& test : suite.at("testsuite")) {
        CaseReport& entry = report[test.at("name").get<std::string>()];
        entry.file = test.value("file", "");
        entry.line = test.value("line", 0);
        // Both fields are needed: GoogleTest gives a case that skipped itself the status RUN too,
        // but not the result COMPLETED.
        entry.ran = test.at("status") == "RUN" && test.at("result") == "COMPLETED";
        // GoogleTest writes the "failures" key only for a case that failed, hence the empty array
        // as the default.
        for (const auto& failure : test.value("failures", nlohmann::json::array())) {
          const std::string text = message_bytes(failure.at("failure").get<std::string>());
          // The first line holds the source location and the message starts after it. A text
          // without a line break has no message and is recorded as "", so the number of failures
          // stays right.
          const std::size_t location_end = text.find('\n');
          entry.failures.push_back(
              location_end == std::string::npos ? "" : text.substr(location_end + 1));
        }
      }
    }
    return report;
  }

  std::vector<ChildRecord> children() const {
    std::vector<ChildRecord> records;
    const fs::path seen = zarn_dir() / "seen";
    // The directory is absent when no child recorded anything, and that is a valid result: the
    // set-up tests expect an empty list.
    if (!fs::exists(seen)) return records;
    for (const auto& entry : fs::directory_iterator(seen)) {
      const fs::path& dir = entry.path();
      ChildRecord record;
      const std::string name = dir.filename().native();
      // The situation is the part of the directory name before the first dot, so several
      // invocations in one situation can have directories of their own. A name without a dot is
      // taken whole.
      record.situation = name.substr(0, name.find('.'));
      record.argv = split_nul(read_bytes(dir / "argv"));
      record.input = read_bytes(dir / "stdin");
      record.env = environment_of(split_nul(read_bytes(dir / "environ")));
      record.cwd = read_bytes(dir / "cwd");
      record.ppid = read_bytes(dir / "ppid");
      record.home_tree = read_bytes(dir / "home_tree");
      record.info_json = read_if_present(dir / "info.json");
      records.push_back(std::move(record));
    }
    // Directory iteration has no specified order; sorting by situation makes the list predictable.
    // Records that share a situation may still come in either order.
    std::sort(records.begin(), records.end(),
              [](const ChildRecord& a, const ChildRecord& b) { return a.situation < b.situation; });
    return records;
  }

  // A multiset, so that a case that started its child twice, or a repeated run, shows up as a
  // count and does not vanish among equal names.
  std::multiset<std::string> situations_seen() const {
    std::multiset<std::string> situations;
    for (const ChildRecord& record : children()) situations.insert(record.situation);
    return situations;
  }

  // Anything the run left in the suite's TMPDIR, or changed in its HOME or
  // working directory; empty when all three look as before.
  std::string leftovers() const {
    std::string found;
    // Anything at all counts here, so a temporary home that the suite failed to delete is named in
    // the result.
    for (const auto& entry : fs::directory_iterator(tmp())) found += entry.path().native() + "\n";
    for (const fs::path& dir : {home(), cwd()}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != "sentinel") found += entry.path().native() + "\n";
      }
      // Catches a sentinel that was deleted as well as one that was changed, since a missing file
      // reads as empty and differs from kSentinel.
      if (read_bytes(dir / "sentinel") != kSentinel) found += (dir / "sentinel").native() + "\n";
    }
    return found;
  }

 private:
  testkit::TempDir root_;
};

using Expected = std::map<std::string, std::optional<std::string>, std::less<>>;

// Every case of `expected` ran and ended as expected, no other case ran, the
// suite's exit status follows, and the run left nothing behind.
void expect_outcome(const Sandbox& sandbox, const testkit::CapturedRun& run,
                    const Expected& expected) {
  // Needs a finished run, because it parses the report from disk. A value of nullopt in `expected`
  // stands for a pass, and a string is the entire text of the single failure wanted.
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
    // The comparison of names above has already reported the missing case; going on would
    // dereference the end iterator.
    if (found == report.end()) continue;
    EXPECT_TRUE(found->second.ran);
    if (!failure) {
      EXPECT_EQ(found->second.failures.size(), 0U);
      for (const std::string& message : found->second.failures) {
        ADD_FAILURE() << "unexpected failure: " << printable(message.substr(0, 400));
      }
      continue;
    }
    // This has to be an ASSERT, as front() on an empty list is undefined. It returns from the
    // whole function, so after a wrong count the remaining cases, the exit status and the
    // leftovers are not checked.
    ASSERT_EQ(found->second.failures.size(), 1U);
    EXPECT_TRUE(same_text(found->second.failures.front(), *failure));
  }
  // RUN_ALL_TESTS gives 1 if any test failed, however many there were, and 0 otherwise. This also
  // rules out a suite that crashed after it had written its report.
  EXPECT_EQ(run.status, ExitStatus::exited(any_failure ? 1 : 0));
  EXPECT_EQ(sandbox.leftovers(), "");
}

// Arguments follow the sorted order of the case names: clear, startup, handoff, velmor. All four
// have the same type, so the compiler does not notice two that are swapped.
Expected all_cases(std::optional<std::string> clear, std::optional<std::string> startup,
                   std::optional<std::string> handoff, std::optional<std::string> velmor) {
  return {{std::string(kClearCase), std::move(clear)},
          {std::string(kStartupCase), std::move(startup)},
          {std::string(kHandoffCase), std::move(handoff)},
          {std::string(kVelmorCase), std::move(velmor)}};
}

// ---------------------------------------------------------------------------
// Scripted output

const std::string kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"
    R"(<lumo-live-auto-pick>pick the next ready task</lumo-live-auto-pick>"}})";
// A valid SessionStart envelope without the tag. The suite must pass over it when it looks for the
// startup envelope, and must not object to it in the silent cases.
const std::string kUnrelatedEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"welcome"}})";
// Ends with a line break, so whatever a row appends to it begins on a line of its own.
const std::string kReorientation =
    "<skyloom-reorientation>\nresume phase33 where it stopped\n</skyloom-reorientation>\n";
// U+FFFD in UTF-8, the character that the suite shows in place of a byte that is not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Three MiB of harmless log lines: more than a pipe holds even when enlarged
// to the usual 1 MiB limit.
std::string megabytes_of(std::string_view line) {
  // Appends whole lines until the text has at least 3 << 20 = 3145728 bytes, so it runs over by
  // less than one line. `line` must not be empty, or the loop would not end.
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
// hold megabytes, and building them while GoogleTest collects the cases made
// merely listing this binary slow (seconds under a sanitizer).
struct Scenario {
  std::string name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  ScenarioData (*build)();
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing row would be described
// by the raw bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> table;

  table.push_back(
      {"healthy_but_noisy_zarn_passes_every_case", [] {
         // Everything here comes close to an offence without being one. Stdout may hold the bare
         // name, the closing tag or an escaped tag, and stderr may hold "Auto-Pick" or
         // "auto_pick", because the checks look for the exact tag and the lower-case word. The
         // silent cases also end with exit 3, signal 15 and exit 2, which shows that only startup
         // judges how zarn ended.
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
                "AUTO-PICK\n", "signal 15"}},
              {"clear", {kReorientation + kUnrelatedEnvelope, "Auto-pick suppressed\n", "exit 2"}}},
             all_cases(std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
       }});

  table.push_back({"perfect_envelope_with_exit_1_and_the_tag_in_silent_cases", [] {
                     const std::string err = "fatal: config unreadable\n";
                     const std::string velmor_out = "log\n<lumo-live-auto-pick>\nmore log\n";
                     const std::string handoff_out = kEnvelope + "\n";
                     const std::string clear_out = kReorientation + kEnvelope;
                     // The envelope is faultless, yet startup must fail on the exit status, so
                     // that check comes before the search of stdout. In the handoff case exit 4
                     // changes nothing, and the tag is still what gets reported.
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
                     // The word is searched for as a substring, so the longer
                     // "lumo-live-auto-pick" on stderr is an offence as well, with or without
                     // angle brackets.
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
  table.push_back({"killed_by_signal_and_silent_cases_offending_on_both_streams", [] {
                     const std::string err = "about to be killed\n";
                     const std::string both_out = "<lumo-live-auto-pick>";
                     const std::string both_err = "auto-pick\n";
                     // The silent cases offend on stdout and on stderr, but each may report just
                     // one failure, the one about stdout. This pins the order of the two checks.
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", err, "signal 9"}},
                          {"velmor", {both_out, both_err}},
                          {"handoff", {both_out, both_err, "exit 1"}},
                          {"clear", {kReorientation + both_out, both_err}}},
                         all_cases(clear_tag(kReorientation + both_out),
                                   exited_non_zero("ExitStatus(signal=9 SIGKILL)", err),
                                   handoff_tag(both_out), velmor_tag(both_out))};
                   }});
  table.push_back(
      {"blank_after_the_colon_of_the_event_on_a_crlf_line", [] {
         // The blank makes no difference to a JSON parser, but the suite looks for the event as
         // literal text, so this line has to be refused. The message quotes the line without its
         // CRLF.
         const std::string line =
             R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<lumo-live-auto-pick>"}})";
         return ScenarioData{{{"startup", {"log\n" + line + "\r\n", ""}}},
                             all_cases(std::nullopt, no_event(line), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"only_the_second_matching_line_carries_the_event", [] {
         // Both lines qualify as an envelope, but the first one is judged. A suite that went on to
         // the healthy second line would pass here.
         const std::string first =
             R"({"hookSpecificOutput":{"hookEventName":"SessionEnd","additionalContext":"<lumo-live-auto-pick>"}})";
         return ScenarioData{{{"startup", {first + "\n" + kEnvelope + "\n", ""}}},
                             all_cases(std::nullopt, no_event(first), std::nullopt, std::nullopt)};
       }});
  table.push_back(
      {"closing_tag_only_on_a_crlf_line", [] {
         // The closing tag contains the name, which is enough for the line to be picked, but not
         // the opening tag, which the later check wants. The healthy envelope after it must not
         // rescue the case.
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
                     // The first line has hookSpecificOutput and the second has the tag, so
                     // neither line has both. The suite must then quote both streams whole, down
                     // to the CRLF on stderr.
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
         // Startup and the silent cases all write megabytes to both streams, so a reader that
         // drained one stream to its end before the other could block. Clear has invalid UTF-8 on
         // both streams and still passes, because a bad byte alone is no offence.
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
                     // Only the raw half of the pair is needed: every case passes, so none of this
                     // text is shown.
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
                     // The s suffix builds the string from the literal's full length, 7 bytes
                     // here. Without it the constructor would stop at the first NUL and leave
                     // "abc".
                     const std::string startup_err = "abc\0def"s;
                     const std::string velmor_out = "x\0<lumo-live-auto-pick>"s;
                     const std::string handoff_err = "\0auto-pick\0\0"s;
                     const std::string clear_both = "\0\0"s;
                     // The expected texts write "\\0", a backslash and a zero, where the stream
                     // had one NUL byte. The tag in velmor and the word in handoff both come after
                     // a NUL, so a search that treated the output as a C string would miss them.
                     return ScenarioData{
                         {{"startup", {kEnvelope + "\n", startup_err, "exit 1"}},
                          {"velmor", {velmor_out, ""}},
                          {"handoff", {"", handoff_err}},
                          {"clear", {kReorientation + clear_both, clear_both}}},
                         all_cases(std::nullopt, exited_non_zero("ExitStatus(code=1)", "abc\\0def"),
                                   handoff_word("\\0auto-pick\\0\\0"),
                                   velmor_tag("x\\0<lumo-live-auto-pick>"))};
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
  // Each situation appears exactly once: a failing case neither stops the others nor starts zarn
  // again.
  EXPECT_EQ(sandbox.situations_seen(),
            (std::multiset<std::string>{"clear", "handoff", "startup", "velmor"}));
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteScenario, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique, which limits what a new row may be called.
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Set-up failures: every case fails with the step's own text, and no child runs

// The diagnostic that the suite must show after its own text: what `step`
// raises in this process while the variable `name` holds `value`, the same
// conditions that the suite ran under.
template <class Step>
std::string error_under(const std::string& name, const std::string& value, Step&& step) {
  // The result records whether the variable was absent, and not only its bytes, so the restoring
  // step below can remove it and does not leave an empty value behind.
  const testkit::EnvValue previous = testkit::get_env(name);
  testkit::set_env(name, value);
  std::string diagnostic;
  try {
    step();
    // A non-fatal failure, so control still reaches the code that restores the variable. The empty
    // diagnostic then makes the caller's comparison fail too.
    ADD_FAILURE() << "the step was expected to fail with " << name << "=" << value;
  } catch (const std::exception& error) {
    diagnostic = error.what();
  }
  if (previous.kind == testkit::EnvValue::Kind::absent) {
    testkit::remove_env(name);
  } else {
    testkit::set_env(name, previous.bytes);
  }
  return diagnostic;
}

// What the suite does to start zarn, up to the run.
void locate_and_run_zarn() {
  // Repeats the suite's own calls with the same program name and argument, so the exception's text
  // can be compared word for word with what the suite printed.
  testkit::build_executable_command("zarn").arg("plugin-session-start").run();
}

TEST(SuiteSetUp, ZarnMissingAtTheLocatedPathFailsEveryCaseNamingThePath) {
  const Sandbox sandbox;
  // Not even the parent directory is created, so there is nothing at this path for the suite to
  // find.
  const std::string missing = (sandbox.zarn_dir() / "never-built" / "zarn").native();
  testkit::Command command = sandbox.suite_command();
  command.env("ZARN_BIN", missing);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string diagnostic = error_under("ZARN_BIN", missing, locate_and_run_zarn);
  // Checks the diagnostic itself. The comparison below only shows that this process and the suite
  // agree, and they would also agree on a text that left the path out.
  EXPECT_NE(diagnostic.find(missing), std::string::npos) << diagnostic;
  const std::string message = "zarn binary must be built: " + diagnostic;
  expect_outcome(sandbox, run, all_cases(message, message, message, message));
  EXPECT_TRUE(sandbox.situations_seen().empty());
}

TEST(SuiteSetUp, ZarnThatCannotBeExecutedFailsEveryCaseAsARunFailure) {
  const Sandbox sandbox;
  const fs::path not_executable = sandbox.zarn_dir() / "zarn-without-x-bit";
  testkit::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  // The file exists and its content is a valid script; only the execute permission is missing.
  // Locating it therefore succeeds and the failure comes from starting it, which the suite reports
  // under a different text from a missing binary.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  testkit::Command command = sandbox.suite_command();
  command.env("ZARN_BIN", not_executable.native());

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string message = "failed to run zarn plugin-session-start: " +
                              error_under("ZARN_BIN", not_executable.native(), locate_and_run_zarn);
  expect_outcome(sandbox, run, all_cases(message, message, message, message));
}

TEST(SuiteSetUp, MissingTemporaryDirectoryFailsEveryCaseBeforeAnyChild) {
  const Sandbox sandbox;
  // Lies inside the sandbox's tmp directory, which exists and stays empty, so the check for
  // leftovers still works although TMPDIR points elsewhere for this run.
  const std::string missing_tmp = (sandbox.tmp() / "gone").native();
  testkit::Command command = sandbox.suite_command();
  command.env("TMPDIR", missing_tmp);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string diagnostic =
      error_under("TMPDIR", missing_tmp, [] { testkit::TempDir::create(); });
  // Only a diagnostic that names the fixed pattern, not the name drawn at
  // random, can be compared exactly between this process and the suite.
  EXPECT_THAT(diagnostic, testing::HasSubstr(missing_tmp + "/.tmpXXXXXX"));
  const std::string message = "test set-up failed: " + diagnostic;
  expect_outcome(sandbox, run, all_cases(message, message, message, message));
  EXPECT_TRUE(sandbox.situations_seen().empty());
}

// ---------------------------------------------------------------------------
// What the child sees

std::string tree_line_for(std::string_view info_json) {
  // One line for each entry: "d" and the path for a directory, "f", the path and the size in bytes
  // for a file. An info.json of 10 bytes would end its line in " 10", while the ready file must be
  // empty.
  return join({"d zarnery\n", "d zarnery/phase33-test-clear\n",
               "f zarnery/phase33-test-clear/info.json ", std::to_string(info_json.size()), "\n",
               "f zarnery/phase33-test-clear/ready 0\n"});
}

TEST(SuiteInvocation, EachChildSeesExactlyItsArgumentsInputEnvironmentAndHome) {
  // Pins the lengths of the payload constants, because the comparison with each child's input
  // below is only as good as they are. Velmor's extra "agent_type":"velmor", adds 22 bytes to 72
  // and gives 94.
  ASSERT_EQ(kStartupPayload.size(), 72U);
  ASSERT_EQ(kVelmorPayload.size(), 94U);
  ASSERT_EQ(kClearPayload.size(), 70U);
  const Sandbox sandbox;
  // Startup is the only case that needs output to pass; the other three pass on silence.
  sandbox.script("startup", {kEnvelope + "\n", ""});

  // Starts from this process's environment and applies the sandbox's changes, which gives what the
  // suite itself sees. The expected environment of each child is worked out from this copy.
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

  const std::vector<ChildRecord> children = sandbox.children();
  // An ASSERT, since the loop calls children.front() and the checks mean little for an incomplete
  // set.
  ASSERT_EQ(children.size(), 4U);
  // Handoff gets the same payload as startup, so the ZARN_HANDOFF_CHILD variable is the only thing
  // that tells the two apart.
  const std::map<std::string, std::string> payloads = {{"startup", kStartupPayload},
                                                       {"velmor", kVelmorPayload},
                                                       {"handoff", kStartupPayload},
                                                       {"clear", kClearPayload}};
  std::set<std::string> homes;
  for (const ChildRecord& child : children) {
    SCOPED_TRACE(child.situation);
    EXPECT_EQ(child.argv, std::vector<std::string>{"plugin-session-start"});
    EXPECT_EQ(child.input, payloads.at(child.situation));
    EXPECT_EQ(child.cwd, sandbox.cwd().native());
    // All children must have the same parent, and the next line excludes this process, so the
    // suite starts zarn directly and runs its cases in one process.
    EXPECT_EQ(child.ppid, children.front().ppid);
    EXPECT_NE(child.ppid, std::to_string(::getpid()));

    // A child without the variable gets "" here, so at() does not throw and the check of the
    // parent directory fails instead.
    const std::string home = child.env.count("LUMO_HOME") ? child.env.at("LUMO_HOME") : "";
    EXPECT_EQ(fs::path(home).parent_path(), sandbox.tmp());
    EXPECT_THAT(fs::path(home).filename().native(), testing::MatchesRegex("\\.tmp[A-Za-z0-9]{6}"));
    homes.insert(home);

    Environment expected = suite_env;
    // The three variables must all name the one temporary home of this case, and none may keep the
    // value that the suite was given.
    expected["LUMO_HOME"] = expected["HOME"] = expected["USERPROFILE"] = home;
    // Erasing comes first, because the lines below put back two of these names with the values
    // that the suite sets on purpose.
    for (std::string_view name : kScrubbed) expected.erase(std::string(name));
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
    // Both process ids in the file must be the suite's own, which the child sees as its parent.
    // The text is compared byte for byte, so the order of the keys counts as well.
    const std::string info =
        join({R"({"zarn_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT",)",
              R"("mode":"listen","pid":)", child.ppid, R"(,"session_id":")", kNil,
              R"(","state":"live","parent_pid":)", child.ppid, "}"});
    EXPECT_EQ(child.info_json.value_or("<missing>"), info);
    EXPECT_EQ(child.home_tree, tree_line_for(info));
  }
  // The set drops duplicates, so a size of 4 means that no two cases shared a home.
  EXPECT_EQ(homes.size(), 4U);
}

// ---------------------------------------------------------------------------
// The runner's side: listing, selection, and outcomes that do not depend on it

TEST(SuiteRunner, ListsExactlyTheFourCasesInNameOrderWithoutRunningThem) {
  const Sandbox sandbox;
  const testkit::CapturedRun run = sandbox.run_suite({"--gtest_list_tests"});
  EXPECT_EQ(run.status, ExitStatus::exited(0));
  // The whole of stdout is compared, so an extra case, another order or any additional line makes
  // this fail. The run has no report to read, which is why expect_outcome() is not used here.
  EXPECT_EQ(run.out, join({kSuiteName, ".\n  ", kClearCase, "\n  ", kStartupCase, "\n  ",
                           kHandoffCase, "\n  ", kVelmorCase, "\n"}));
  EXPECT_TRUE(sandbox.situations_seen().empty());
  EXPECT_EQ(sandbox.leftovers(), "");
}

TEST(SuiteRunner, OneFailingCaseLeavesTheOtherThreeRunAndReported) {
  const Sandbox sandbox;
  const std::string err = "config missing\n";
  sandbox.script("startup", {kEnvelope + "\n", err, "exit 7"});

  const testkit::CapturedRun run = sandbox.run_suite();

  expect_outcome(sandbox, run,
                 all_cases(std::nullopt, exited_non_zero("ExitStatus(code=7)", err), std::nullopt,
                           std::nullopt));
  EXPECT_EQ(sandbox.situations_seen(),
            (std::multiset<std::string>{"clear", "handoff", "startup", "velmor"}));
}

// Two cases fail and two pass; what each needs is scripted into every sandbox.
const std::string kMixedVelmorOut = "<lumo-live-auto-pick>\n";
// What script_mixed() writes and what kMixedOutcome expects both come from this constant and the
// one above, which must stay defined before kMixedOutcome because that is built from them at
// start-up.
const std::string kMixedHandoffErr = "auto-pick refused\n";

void script_mixed(const Sandbox& sandbox) {
  sandbox.script("startup", {kEnvelope + "\n", ""});
  sandbox.script("velmor", {kMixedVelmorOut, ""});
  sandbox.script("handoff", {"", kMixedHandoffErr});
  // The exit status of 1 is there on purpose: the clear case must pass in spite of it, both in a
  // full run and alone.
  sandbox.script("clear", {kReorientation, "", "exit 1"});
}

const Expected kMixedOutcome = all_cases(std::nullopt, std::nullopt, handoff_word(kMixedHandoffErr),
                                         velmor_tag(kMixedVelmorOut));

TEST(SuiteRunner, EachCaseRunAloneEndsAsInAFullRun) {
  {
    const Sandbox sandbox;
    script_mixed(sandbox);
    // The run is an argument of the call, so it has finished before expect_outcome() starts to
    // read the report.
    expect_outcome(sandbox, sandbox.run_suite(), kMixedOutcome);
  }
  for (const auto& [name, outcome] : kMixedOutcome) {
    SCOPED_TRACE(name);
    // A new sandbox for every case, so that the records and the report hold this one run and
    // nothing from the run before.
    const Sandbox sandbox;
    script_mixed(sandbox);
    const testkit::CapturedRun run =
        sandbox.run_suite({join({"--gtest_filter=", kSuiteName, ".", name})});
    // Expecting a single entry also demands that the other three cases are absent from the report.
    expect_outcome(sandbox, run, {{name, outcome}});
    EXPECT_EQ(sandbox.situations_seen(),
              (std::multiset<std::string>{kSituationOfCase.find(name)->second}));
  }
}

// The suite prints failures itself rather than through GoogleTest's printer,
// so its console output is pinned to that printer's format byte for byte.
TEST(SuiteRunner, ConsoleShowsEachFailureAsGoogleTestsPrinterDoesBetweenItsRunAndFailedLines) {
  using namespace std::string_literals;
  const Sandbox sandbox;
  // Holds a NUL and a byte that is not UTF-8, so the console is checked for both replacements. The
  // blank after \xFF is needed: a hexadecimal escape takes in every hex digit that follows it.
  const std::string err = "first line\n\0second \xFF line\n"s;
  sandbox.script("startup", {kEnvelope + "\n", err, "exit 7"});
  sandbox.script("velmor", {kMixedVelmorOut, ""});

  const testkit::CapturedRun run = sandbox.run_suite();

  const Expected expected = all_cases(
      std::nullopt,
      exited_non_zero("ExitStatus(code=7)", "first line\n\\0second " + kReplacement + " line\n"),
      std::nullopt, velmor_tag(kMixedVelmorOut));
  expect_outcome(sandbox, run, expected);
  const Report report = sandbox.report();
  std::size_t failing = 0;
  for (const auto& [name, message] : expected) {
    if (!message) continue;
    SCOPED_TRACE(name);
    ++failing;
    const CaseReport& entry = report.at(name);
    EXPECT_THAT(entry.file, testing::EndsWith("/auto_pick_integration.cpp"));
    EXPECT_GT(entry.line, 0);
    const std::string test = join({kSuiteName, ".", name});
    // The block is searched for as one piece, so nothing may stand between the RUN line, the
    // failure and the FAILED line. It stops at " (" because the elapsed time comes next and
    // differs from run to run.
    const std::string shown =
        join({"[ RUN      ] ", test, "\n", entry.file, ":", std::to_string(entry.line),
              ": Failure\n", *message, "\n", "[  FAILED  ] ", test, " ("});
    EXPECT_NE(run.out.view().find(shown), std::string_view::npos)
        << "missing from the console:\n"
        << printable(shown) << "\nconsole:\n"
        << printable(run.out.view());
  }
  std::size_t blocks = 0;
  for (std::size_t at = run.out.view().find(": Failure\n"); at != std::string_view::npos;
       at = run.out.view().find(": Failure\n", at + 1)) {
    // Counts every failure heading on the console. A failure printed twice, once by the suite and
    // once by GoogleTest's own printer, would pass the search above but gives a count larger than
    // `failing`.
    ++blocks;
  }
  EXPECT_EQ(blocks, failing);
}

TEST(SuiteRunner, ShuffledRepeatedRunsEndEveryCaseTheSameWay) {
  const Sandbox sandbox;
  script_mixed(sandbox);

  // The fixed seed makes the shuffled order repeatable, so a failure that depends on the order can
  // be reproduced.
  const testkit::CapturedRun run =
      sandbox.run_suite({"--gtest_shuffle", "--gtest_random_seed=4242", "--gtest_repeat=2"});

  // The report holds the last repetition; both ran every case once.
  expect_outcome(sandbox, run, kMixedOutcome);
  EXPECT_EQ(sandbox.situations_seen(),
            (std::multiset<std::string>{"clear", "clear", "handoff", "handoff", "startup",
                                        "startup", "velmor", "velmor"}));
}

}  // namespace
