// Acceptance suite for the auto-pick announcement of `zarn plugin-session-start`.
//
// Each case runs the real zarn as a child in a fresh temporary home with a
// scrubbed environment and a fixed payload on standard input, then checks the
// decoded output by exact substring tests. A case passes by returning and fails
// by throwing; the case runner reports the message as it stands.
#include "auto_pick_integration.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "testkit/process/built_executable.hpp"
#include "testkit/process/command.hpp"
#include "testkit/runner/case_checks.hpp"
#include "testkit/runner/case_runner.hpp"
#include "testkit/system/env_path_guard.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/lock.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/process_id.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/text/text.hpp"

namespace auto_pick {

namespace fs = std::filesystem;

using testkit::fail;
using testkit::setup_step;

// ---------------------------------------------------------------------------
// Case scope: the lock, the temporary home and LUMO_HOME

// Cases may run on several runner threads at once, but each one changes the
// process-wide LUMO_HOME and starts its child with a snapshot of the
// environment; holding this lock for the whole case serialises them.
constinit testkit::PoisonableMutex env_lock;

// Points the suite's own LUMO_HOME at the temporary home for the length of a
// case, then puts back what was there (see testkit::EnvPathGuard).
class HomeVarGuard : public testkit::EnvPathGuard {
 public:
  explicit HomeVarGuard(const fs::path& home) : EnvPathGuard("LUMO_HOME", home) {}
};

testkit::TempDir create_temp_home() {
  return setup_step([] { return testkit::TempDir::create(); });
}

// What every case holds from its first step to its last, released in reverse
// order on every way out: LUMO_HOME goes back, the home goes, the lock last.
// An interrupt's way out too (see testkit/process/interrupt.hpp).
struct CaseScope {
  testkit::LockToken lock = env_lock.lock();
  testkit::TempDir home = create_temp_home();
  HomeVarGuard home_var{home.path()};

  const fs::path& home_path() const noexcept { return home.path(); }
};

// ---------------------------------------------------------------------------
// The hook command, its run and its output

testkit::Command locate_zarn() {
  try {
    return testkit::built_executable_command("zarn");
  } catch (const testkit::LocateError& error) {
    fail({"zarn binary must be built: ", error.what()});
  }
}

testkit::Command hook_command(const fs::path& home) {
  testkit::Command command = locate_zarn();
  command.arg("plugin-session-start")
      .env_path("LUMO_HOME", home)
      .env_path("HOME", home)
      .env_path("USERPROFILE", home);
  for (std::string_view name : SCRUBBED_VARIABLES) command.env_remove(name);
  return command;
}

// Takes the command over, so that it is gone as soon as the run returns.
testkit::CapturedRun run_hook(testkit::Command&& command) {
  const testkit::Command consumed(std::move(command));
  try {
    return consumed.run();
  } catch (const std::system_error& error) {
    fail({"failed to run zarn plugin-session-start: ", error.what()});
  }
}

// One finished run with both streams decoded, standard output first. The
// decoded texts may borrow the captured bytes, so this is neither copied nor
// moved, and the texts go before the bytes.
class HookOutput {
 public:
  explicit HookOutput(testkit::Command&& command)
      : run_(run_hook(std::move(command))),
        stdout_(testkit::decode_utf8_lossy(run_.out)),
        stderr_(testkit::decode_utf8_lossy(run_.err)) {}
  HookOutput(const HookOutput&) = delete;
  HookOutput& operator=(const HookOutput&) = delete;

  const testkit::ExitStatus& status() const noexcept { return run_.status; }
  std::string_view out() const noexcept { return stdout_.view(); }
  std::string_view err() const noexcept { return stderr_.view(); }

 private:
  testkit::CapturedRun run_;
  testkit::DecodedText stdout_;
  testkit::DecodedText stderr_;
};

// ---------------------------------------------------------------------------
// Live-record fixture

void write_record_file(const fs::path& path, std::string_view bytes) {
  testkit::write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Plants the on-disk record of a live zarn instance under `home`: the empty
// marker `ready` first, then `info.json`. Both pids are the suite's own, a
// process that stays alive for as long as the child can look.
void write_live_zarn(const fs::path& home, std::string_view zarn_id, std::string_view session_id) {
  setup_step([&] {
    // The id's text as one name: on Windows its UTF-8 becomes UTF-16.
    const fs::path record_dir = home / "zarnery" / testkit::path_from_text(zarn_id);
    for (const fs::path& folder : {record_dir.parent_path(), record_dir}) {
      fs::create_directories(folder);
      // Whatever the umask took away, zarn must find and read the record.
      fs::permissions(folder, fs::perms::owner_all);
    }
    write_record_file(record_dir / "ready", "");

    const std::uint64_t pid = testkit::own_process_id();
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["zarn_id"] = zarn_id;
    record["started"] = "2026-05-16 00:00:00 PDT";
    record["mode"] = "listen";
    record["pid"] = pid;
    record["session_id"] = session_id;
    record["state"] = "live";
    record["parent_pid"] = pid;
    write_record_file(record_dir / "info.json", record.dump());
  });
}

// ---------------------------------------------------------------------------
// Cases

// The first line that holds both markers; later lines are never looked at.
std::optional<std::string_view> envelope_line(std::string_view out) {
  for (std::string_view line : testkit::Lines(out)) {
    if (testkit::contains(line, ENVELOPE_MARKER) && testkit::contains(line, AUTO_PICK_MARKER)) {
      return line;
    }
  }
  return std::nullopt;
}

TESTKIT_CASE(emits_auto_pick_on_clean_startup) {
  CaseScope scope;
  testkit::Command command = hook_command(scope.home_path());
  command.input(STARTUP_PAYLOAD);
  const HookOutput output(std::move(command));

  if (!output.status().success()) {
    fail({"zarn plugin-session-start exited non-zero: status=", testkit::to_string(output.status()),
          " stderr=", output.err()});
  }
  const std::optional<std::string_view> envelope = envelope_line(output.out());
  if (!envelope) {
    fail(
        {"expected stdout to contain a hookSpecificOutput line with <lumo-live-auto-pick>; "
         "got stdout:\n",
         output.out(), "\nstderr:\n", output.err()});
  }
  if (!testkit::contains(*envelope, SESSION_START_EVENT)) {
    fail({"envelope must carry SessionStart hookEventName; got: ", *envelope});
  }
  if (!testkit::contains(*envelope, AUTO_PICK_TAG)) {
    fail({"envelope must contain <lumo-live-auto-pick> tag; got: ", *envelope});
  }
}

// What the silent cases tell about their own situation when they fail.
struct SilenceMessages {
  std::string_view tag_on_stdout;
  std::string_view word_on_stderr;
};

// The tool may print anything else and exit with any code, as long as neither
// stream mentions auto-pick; but a crash is no exit code, and the silence of a
// hook that crashed proves nothing.
void expect_silent_about_auto_pick(const HookOutput& output, const SilenceMessages& messages) {
  if (testkit::contains(output.out(), AUTO_PICK_TAG)) {
    fail({messages.tag_on_stdout, output.out()});
  }
  if (testkit::contains(output.err(), AUTO_PICK_WORD)) {
    fail({messages.word_on_stderr, output.err()});
  }
  if (testkit::ended_abnormally(output.status())) {
    fail({"zarn plugin-session-start ", testkit::death_words(output.status()),
          ": status=", testkit::to_string(output.status()), " stderr=", output.err()});
  }
}

TESTKIT_CASE(rejects_velmor_wrapper_agent_type) {
  CaseScope scope;
  testkit::Command command = hook_command(scope.home_path());
  command.input(WRAPPER_PAYLOAD);
  const HookOutput output(std::move(command));

  expect_silent_about_auto_pick(
      output, {"velmor-wrapper session must NOT emit <lumo-live-auto-pick>; got stdout:\n",
               "velmor-wrapper rejection must be SILENT on stderr; got stderr:\n"});
}

TESTKIT_CASE(rejects_silently_when_handoff_child) {
  CaseScope scope;
  testkit::Command command = hook_command(scope.home_path());
  command.env("ZARN_HANDOFF_CHILD", "1");
  command.input(STARTUP_PAYLOAD);
  const HookOutput output(std::move(command));

  expect_silent_about_auto_pick(
      output, {"ZARN_HANDOFF_CHILD=1 must reject <lumo-live-auto-pick> emission; got stdout:\n",
               "ZARN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n"});
}

TESTKIT_CASE(coexists_with_skyloom_reorientation_on_clear) {
  CaseScope scope;
  // A live instance listening for this very session: what the reorientation
  // path looks for after a clear.
  write_live_zarn(scope.home_path(), CLEAR_RECORD_ID, NIL_SESSION_ID);
  std::string payload = clear_payload(NIL_SESSION_ID);
  testkit::Command command = hook_command(scope.home_path());
  // The session that the child is told it runs in: the record's and the
  // payload's.
  command.env("ZARN_SESSION_ID", NIL_SESSION_ID);
  // With the record and the session id, what prepares the reorientation
  // path; the hook command scrubbed it, so the child sees this "1".
  command.env("LUMO_TRAMPOLINE_GUARD", "1");
  command.input(std::move(payload));
  const HookOutput output(std::move(command));

  expect_silent_about_auto_pick(
      output, {"source=clear must NOT emit <lumo-live-auto-pick> (disjointness with reorientation "
               "path); got stdout:\n",
               "source=clear path must be SILENT on auto-pick stderr; got stderr:\n"});
}

// ---------------------------------------------------------------------------
// Case list, sorted by name

constexpr testkit::Case CASES[] = {
    TESTKIT_CASE_ENTRY(coexists_with_skyloom_reorientation_on_clear),
    TESTKIT_CASE_ENTRY(emits_auto_pick_on_clean_startup),
    TESTKIT_CASE_ENTRY(rejects_silently_when_handoff_child),
    TESTKIT_CASE_ENTRY(rejects_velmor_wrapper_agent_type),
};
static_assert(testkit::sorted_by_name(CASES), "the case list must be sorted by name");
static_assert(testkit::named_as(CASES, CASE_NAMES), "the case list must hold the named cases");

}  // namespace auto_pick

#ifndef AUTO_PICK_INTEGRATION_NO_MAIN
int main(int argc, char** argv) {
  return testkit::run_cases(argc, argv, auto_pick::SUITE_NAME.data(), auto_pick::CASES);
}
#endif
