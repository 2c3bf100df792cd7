// End-to-end tests of `zarn plugin-session-start`: each case runs the build's
// zarn binary in a fresh home and looks at its exit code and both streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/process/built_executable.hpp"
#include "testkit/process/command.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/live_record.hpp"
#include "tests/support/named_rows.hpp"

namespace {

namespace fs = std::filesystem;

// What the acceptance suite sends.
constexpr std::string_view kSessionId = auto_pick::NIL_SESSION_ID;
// Rows use this both as a directory name and as the id inside info.json, so the id expected in the
// output equals the record's dir_name.
constexpr std::string_view kClearRecordId = auto_pick::CLEAR_RECORD_ID;
constexpr std::string_view kStartupPayload = auto_pick::STARTUP_PAYLOAD;
// Holds the same session id that live_record fills in by default, so a record planted without an
// explicit session matches this clear event.
const std::string kClearPayload = auto_pick::clear_payload(auto_pick::NIL_SESSION_ID);
// Compared byte for byte, so the wording, the order of the two inner members and the line end all
// count. The newline sits in an ordinary literal because a raw one would keep the backslash and
// the n as two characters.
constexpr std::string_view kAutoPickEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
    R"("<lumo-live-auto-pick>zarn will auto-pick a live instance for this session when one is )"
    R"(listening.</lumo-live-auto-pick>"}})"
    "\n";

// A variable to set for the child, or to remove when `value` is empty.
struct EnvSetting {
  std::string name;
  // An engaged but empty string still sets the variable, to an empty value; only nullopt removes
  // it.
  std::optional<std::string> value;
};

// One entry under <home>/zarnery: its directory name, the bytes of its
// info.json (none: no such file) and whether its ready marker exists.
struct Record {
  // Decides the order in which the hook visits records, since it sorts by path. The hook does not
  // compare it with the zarn_id inside info.json, so a row may let the two differ.
  std::string dir_name;
  // Written unchecked, which lets a row plant cut-off JSON, an array or a member of the wrong
  // type.
  std::optional<std::string> info_json;
  // Defaults to true so that a two-value initializer gives a ready record; a row adds false as the
  // third value to withhold the marker.
  bool ready = true;
};

std::string info_text(std::string_view zarn_id, std::string_view session_id,
                      std::string_view state = "live") {
  // Both ids are handed over as JSON literals: dump() adds the quotes and escapes what needs it,
  // so bare turns into "bare" and an odd id cannot break the document around it.
  return test_support::live_record_json(nlohmann::json(std::string(zarn_id)).dump(),
                                        nlohmann::json(std::string(session_id)).dump(), "4242",
                                        state);
}

Record live_record(std::string id, std::string_view session_id = kSessionId) {
  // Must come before the return below: info_text reads id through a view, and that statement moves
  // id away.
  std::string info = info_text(id, session_id);
  return Record{std::move(id), std::move(info)};
}

// Enough candidates, planted against name order, that a walk in the file
// system's own listing order is unlikely to meet the first name first.
std::vector<Record> live_records_planted_in_reverse(int count) {
  std::vector<Record> records;
  // Counts down, so with a count of 12 the first record planted is rec-21 and the last is rec-10.
  // The offset of 10 gives all names two digits: name order then equals number order, and no name
  // is a substring of another, which the search for unwanted names in ReorientsOnClear relies on.
  for (int i = count - 1; i >= 0; --i)
    records.push_back(live_record("rec-" + std::to_string(10 + i)));
  return records;
}

// An empty list creates nothing, not even the zarnery directory, so rows without records also
// cover a home where the hook has no directory to list.
void plant(const fs::path& home, const std::vector<Record>& records) {
  for (const Record& record : records) {
    const fs::path dir = home / "zarnery" / record.dir_name;
    // Creates the zarnery level as well, and runs for a record lacking either file, so the hook
    // meets a real but incomplete entry.
    fs::create_directories(dir);
    if (record.ready) testkit::write_file(dir / "ready", "");
    if (record.info_json) testkit::write_file(dir / "info.json", *record.info_json);
  }
}

// The child sees LUMO_HOME pointing at `home` and no hand-off marker, whatever
// this process holds, before the case's own settings are applied.
testkit::CapturedRun run_zarn(const fs::path& home, std::string_view payload,
                              const std::vector<EnvSetting>& settings = {},
                              const std::vector<std::string>& args = {"plugin-session-start"}) {
  testkit::Command command = testkit::built_executable_command("zarn");
  for (const std::string& arg : args) command.arg(arg);
  // These defaults keep the developer's own environment out of the result: an inherited
  // ZARN_HANDOFF_CHILD of 1 would silence every announcement, and an inherited LUMO_HOME could
  // offer foreign records.
  command.env_path("LUMO_HOME", home).env_remove("ZARN_HANDOFF_CHILD").input(payload);
  // Runs after the defaults so that a row can override them: no_lumo_home removes the LUMO_HOME
  // set just above, and handoff_child puts back the marker just removed.
  for (const EnvSetting& setting : settings) {
    if (setting.value) {
      command.env(setting.name, *setting.value);
    } else {
      command.env_remove(setting.name);
    }
  }
  return command.run();
}

using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using test_support::row_name;

// --- Success: exit 0, nothing on stderr, stdout exactly as expected. --------

struct SuccessCase {
  std::string name;
  std::string payload;
  std::vector<EnvSetting> settings;
  std::vector<Record> records;
  // The trailing default lets the Silent rows end at their records, and makes silence an exact
  // expectation rather than a skipped check.
  std::string expected_out{};  // empty: the hook stays silent
};

class Succeeds : public testing::TestWithParam<SuccessCase> {};

// One body serves both announcing and silent rows, as silence is just an empty expected_out. The
// checks are all EXPECT, so a wrong status does not hide what the child wrote.
TEST_P(Succeeds, WritesExactlyTheExpectedOutput) {
  const SuccessCase& c = GetParam();
  const testkit::TempDir home = testkit::TempDir::create();
  plant(home.path(), c.records);
  const testkit::CapturedRun run = run_zarn(home.path(), c.payload, c.settings);
  EXPECT_EQ(run.status, testkit::ExitStatus::exited(0));
  // Equality covers the line end on Windows too, where zarn switches its streams to binary mode
  // and so writes a bare newline.
  EXPECT_EQ(run.out, c.expected_out);
  // Also demands that the hook passes over broken or foreign records without a warning.
  EXPECT_EQ(run.err, "");
}

// Clean start-ups: the announcement envelope, byte for byte.
SuccessCase announcing(std::string name, std::string payload,
                       std::vector<EnvSetting> settings = {}) {
  // Records stay empty because a startup event is answered before any lookup of records, which is
  // also why the announcement appears without LUMO_HOME.
  return SuccessCase{
      std::move(name), std::move(payload), std::move(settings), {}, std::string(kAutoPickEnvelope)};
}

// Each row comes close to a reason for silence or refusal without meeting it. Extra members are
// ignored because only source, session_id and agent_type are read; general-purpose is not the one
// agent type that mutes the hook; and a marker of 0 does not count, since the hook compares with
// exactly 1. GoogleTest requires the names from row_name to be unique here and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CleanStartup, Succeeds,
    testing::Values(
        announcing("plain", std::string(kStartupPayload)),
        announcing("host_extra_members", R"({"session_id":"00000000-0000-4000-8000-000000000000",)"
                                         R"("transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
                                         R"("hook_event_name":"SessionStart","source":"startup"})"),
        announcing("other_agent_type", R"({"source":"startup","agent_type":"general-purpose",)"
                                       R"("session_id":"00000000-0000-4000-8000-000000000000"})"),
        announcing("handoff_marker_not_1", std::string(kStartupPayload),
                   {{"ZARN_HANDOFF_CHILD", "0"}}),
        announcing("no_lumo_home", std::string(kStartupPayload), {{"LUMO_HOME", std::nullopt}})),
    row_name<SuccessCase>);

// Everything else that succeeds says nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Silent, Succeeds,
    testing::Values(
        SuccessCase{"velmor_wrapper_agent",
                    R"({"source":"startup","agent_type":"velmor",)"
                    R"("session_id":"00000000-0000-4000-8000-000000000000"})",
                    {},
                    {}},
        SuccessCase{
            "handoff_child", std::string(kStartupPayload), {{"ZARN_HANDOFF_CHILD", "1"}}, {}},
        SuccessCase{"handoff_child_on_clear_with_live_record",
                    std::string(kClearPayload),
                    {{"ZARN_HANDOFF_CHILD", "1"}},
                    {live_record(std::string(kClearRecordId))}},
        SuccessCase{"resume_source",
                    R"({"source":"resume","session_id":"00000000-0000-4000-8000-000000000000"})",
                    {},
                    {live_record(std::string(kClearRecordId))}},
        SuccessCase{"clear_without_records", std::string(kClearPayload), {}, {}},
        SuccessCase{"clear_with_other_sessions_record",
                    std::string(kClearPayload),
                    {},
                    {live_record("elsewhere", "11111111-1111-4111-8111-111111111111")}},
        SuccessCase{"clear_with_stopped_record",
                    std::string(kClearPayload),
                    {},
                    {{"stopped", info_text("stopped", kSessionId, "stopped")}}},
        SuccessCase{"clear_without_ready_marker",
                    std::string(kClearPayload),
                    {},
                    {{"unready", info_text("unready", kSessionId), false}}},
        SuccessCase{"clear_without_info", std::string(kClearPayload), {}, {{"bare", std::nullopt}}},
        SuccessCase{"clear_with_info_not_json",
                    std::string(kClearPayload),
                    {},
                    {{"garbled", R"({"zarn_id":"garbled","state":"li)"}}},
        SuccessCase{"clear_with_info_not_object",
                    std::string(kClearPayload),
                    {},
                    {{"listed", "[" + info_text("listed", kSessionId) + "]"}}},
        SuccessCase{"clear_with_id_not_string",
                    std::string(kClearPayload),
                    {},
                    {{"numbered", R"({"zarn_id":7,"state":"live",)"
                                  R"("session_id":"00000000-0000-4000-8000-000000000000"})"}}},
        SuccessCase{"clear_with_state_missing",
                    std::string(kClearPayload),
                    {},
                    {{"stateless", R"({"zarn_id":"stateless",)"
                                   R"("session_id":"00000000-0000-4000-8000-000000000000"})"}}},
        // Windows takes no angle bracket in a file name: only the id has them.
        SuccessCase{"clear_with_id_forging_a_tag",
                    std::string(kClearPayload),
                    {},
                    {{"forged", info_text("<lumo-live-auto-pick>", kSessionId)}}},
        SuccessCase{"clear_without_lumo_home",
                    std::string(kClearPayload),
                    {{"LUMO_HOME", std::nullopt}},
                    {live_record(std::string(kClearRecordId))}}),
    row_name<SuccessCase>);

// --- Clear with a live record: the reorientation block. --------------------

struct ClearCase {
  std::string name;
  std::vector<Record> records;
  // Has to equal the dir_name of the record that should win, because the test uses it to leave
  // that record out of its search for unwanted names.
  std::string expected_id;
};

class ReorientsOnClear : public testing::TestWithParam<ClearCase> {};

TEST_P(ReorientsOnClear, NamesTheFirstLiveRecordOfTheSession) {
  const ClearCase& c = GetParam();
  const testkit::TempDir home = testkit::TempDir::create();
  plant(home.path(), c.records);
  const testkit::CapturedRun run = run_zarn(home.path(), kClearPayload);
  // Stops here on failure, since parsing the output of a failed run would only bury the message
  // from stderr.
  ASSERT_EQ(run.status, testkit::ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.err, "");
  // A view into run, which therefore has to outlive every check below.
  const std::string_view out = run.out.view();
  // A clear gets the reorientation block instead of the start-up announcement, never both.
  EXPECT_EQ(out.find("auto-pick"), std::string_view::npos) << out;
  // Guards the next check: on empty output find gives npos and size() - 1 wraps round to the same
  // value, so that comparison alone would pass.
  ASSERT_TRUE(out.ends_with('\n')) << out;
  ASSERT_EQ(out.find('\n'), out.size() - 1) << "more than one line:\n" << out;
  // Malformed JSON, a missing member in at() or a context that is not a string throws, which
  // GoogleTest reports as a failure of this row.
  const nlohmann::json envelope = nlohmann::json::parse(out);
  EXPECT_EQ(envelope.at("hookSpecificOutput").at("hookEventName"), "SessionStart");
  const std::string context = envelope.at("hookSpecificOutput").at("additionalContext");
  EXPECT_TRUE(context.starts_with("<skyloom-reorientation>")) << context;
  EXPECT_TRUE(context.ends_with("</skyloom-reorientation>")) << context;
  EXPECT_NE(context.find(c.expected_id), std::string::npos) << context;
  // Searches for directory names, which works because the rows that plant several records give
  // each one a name that cannot occur in the block's fixed wording or in the expected id.
  for (const Record& record : c.records) {
    if (record.dir_name == c.expected_id) continue;
    EXPECT_EQ(context.find(record.dir_name), std::string::npos) << context;
  }
}

// Where several records are planted, the winner depends on filtering and then on name order. With
// a-foreign and b-own the hook visits a-foreign first, drops it for its session id and takes
// b-own. With twelve matching records planted from rec-21 down to rec-10, sorting makes rec-10 the
// answer.
INSTANTIATE_TEST_SUITE_P(
    Clear, ReorientsOnClear,
    testing::Values(
        ClearCase{"single_live_record",
                  {live_record(std::string(kClearRecordId))},
                  std::string(kClearRecordId)},
        ClearCase{"skips_garbled_record_sorted_first",
                  {{"0-garbled", "{not json"}, live_record(std::string(kClearRecordId))},
                  std::string(kClearRecordId)},
        ClearCase{"skips_other_session_sorted_first",
                  {live_record("a-foreign", "11111111-1111-4111-8111-111111111111"),
                   live_record("b-own")},
                  "b-own"},
        ClearCase{"takes_first_in_name_order", live_records_planted_in_reverse(12), "rec-10"}),
    row_name<ClearCase>);

// --- Unusable input or command line. --------------------------------------

struct BadInputCase {
  std::string name;
  // Everything after the program name; an empty list leaves zarn with its own name alone, which is
  // the missing command case.
  std::vector<std::string> args;
  std::string payload;
  // 1 stands for an event the hook cannot use, 2 for a wrong command line. The test also picks the
  // expected shape of stderr by this value.
  std::uint32_t exit_code;
  std::string problem;  // must appear in the diagnostic
};

class RejectsBadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(RejectsBadInput, ExplainsOnStderrOnly) {
  const BadInputCase& c = GetParam();
  const testkit::TempDir home = testkit::TempDir::create();
  // The home stays empty, as these failures are raised before any record is looked up.
  const testkit::CapturedRun run = run_zarn(home.path(), c.payload, {}, c.args);
  EXPECT_EQ(run.status, testkit::ExitStatus::exited(c.exit_code));
  // Holds because the event is read and checked in full before the hook writes anything.
  EXPECT_EQ(run.out, "");
  const std::string_view err = run.err.view();
  EXPECT_NE(err.find(c.problem), std::string_view::npos) << err;
  EXPECT_EQ(err.find("auto-pick"), std::string_view::npos) << err;
  if (c.exit_code == 1) {
    EXPECT_TRUE(err.starts_with("zarn plugin-session-start: ")) << err;
    // The first newline must be the last byte. Empty stderr would satisfy this through
    // wrap-around, but the prefix check above has then already failed.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line:\n" << err;
  } else {
    // Usage errors take two lines, the problem and then the usage text, so the single-line rule is
    // not applied to them.
    EXPECT_NE(err.find("usage: zarn plugin-session-start"), std::string_view::npos) << err;
  }
}

const std::vector<std::string> kHookArgs = {"plugin-session-start"};

// Rows for exit code 2 send a valid payload, so only the command line can be at fault. An
// agent_type of null is refused although a missing one is fine: the member is present and has the
// wrong type.
INSTANTIATE_TEST_SUITE_P(
    BadInput, RejectsBadInput,
    testing::Values(
        BadInputCase{"not_json", kHookArgs, "startup", 1, "not valid JSON"},
        BadInputCase{"empty_input", kHookArgs, "", 1, "not valid JSON"},
        BadInputCase{"truncated_object", kHookArgs, R"({"source":"startup",)", 1, "not valid JSON"},
        BadInputCase{"array", kHookArgs, "[" + std::string(kStartupPayload) + "]", 1,
                     "must be a JSON object, got array"},
        BadInputCase{"source_not_string", kHookArgs,
                     R"({"source":1,"session_id":"00000000-0000-4000-8000-000000000000"})", 1,
                     R"(member "source" must be a string, got number)"},
        BadInputCase{"agent_type_not_string", kHookArgs,
                     R"({"source":"startup","agent_type":null,)"
                     R"("session_id":"00000000-0000-4000-8000-000000000000"})",
                     1, R"(member "agent_type" must be a string, got null)"},
        BadInputCase{"session_id_missing", kHookArgs, R"({"source":"startup"})", 1,
                     R"(missing member "session_id")"},
        BadInputCase{"unknown_command",
                     {"bogus"},
                     std::string(kStartupPayload),
                     2,
                     R"(unknown command "bogus")"},
        BadInputCase{"missing_command", {}, std::string(kStartupPayload), 2, "missing command"},
        BadInputCase{"extra_argument",
                     {"plugin-session-start", "now"},
                     std::string(kStartupPayload),
                     2,
                     "takes no arguments"}),
    row_name<BadInputCase>);

#ifndef _WIN32
// Output that never arrived must not pass for a hook that ran: a full disk or
// a closed pipe is an error of the hook.
TEST(ZarnOutput, StandardOutputThatCannotBeWrittenIsAnError) {
  const testkit::TempDir home = testkit::TempDir::create();
  // Never run itself; it only supplies the path of the built binary for the shell below.
  const testkit::Command zarn = testkit::built_executable_command("zarn");
  testkit::Command command("/bin/sh");
  // The shell takes the argument after the script as $0, so the path needs no quoting inside the
  // script text. exec replaces the shell with zarn, which makes the exit status and stderr zarn's
  // own. /dev/full opens normally but fails each write for lack of space, so the error shows only
  // once the hook flushes its buffer.
  command.arg("-c").arg("exec \"$0\" plugin-session-start >/dev/full").arg(zarn.program());
  // A startup event is needed because it produces output without any record; a silent event would
  // write nothing and exit with 0.
  command.env_path("LUMO_HOME", home.path())
      .env_remove("ZARN_HANDOFF_CHILD")
      .input(kStartupPayload);

  const testkit::CapturedRun run = command.run();

  EXPECT_EQ(run.status, testkit::ExitStatus::exited(1));
  // An exact match, so a message from the shell, or a second line of any kind, would fail the test
  // as well.
  EXPECT_EQ(run.err, "zarn plugin-session-start: cannot write standard output\n");
}
#endif

}  // namespace
