// A ZARN_BIN or a TMPDIR that the suite cannot use: every case fails with a
// message that names the real cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/suite_run.hpp"

#ifndef _WIN32
#include <unistd.h>

#include "tests/support/system_probes.hpp"
#endif

namespace {

using namespace suite_run;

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

// One row of the table. It holds a function rather than a finished setting because the paths in
// the environment and the message depend on the sandbox, which each test makes anew.
struct NamedCause {
  const char* name;
  CauseSetting (*set_up)(const Sandbox& sandbox);
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the bytes
// of two pointers.
void PrintTo(const NamedCause& cause, std::ostream* out) { *out << cause.name; }

std::string cannot_find() {
  return std::make_error_code(std::errc::no_such_file_or_directory).message();
}
std::string must_be_built(std::string_view diagnostic) {
  return concat({"zarn binary must be built: ", diagnostic});
}
// Called only by rows that Windows leaves out, where the attribute keeps the compiler from warning
// about an unused function.
[[maybe_unused]] std::string cannot_run(std::string_view diagnostic) {
  return concat({"failed to run zarn plugin-session-start: ", diagnostic});
}

// The working directory as the suite reads it back from the system.
fs::path working_directory(const Sandbox& sandbox) {
#ifdef _WIN32
  return sandbox.cwd();
#else
  // The system reports a directory with its symbolic links resolved, so a sandbox below a linked
  // temporary folder would otherwise not match the message.
  return fs::canonical(sandbox.cwd());
#endif
}

// What the system says of `path` when asked for its status: on Windows a
// name with a control character in it is no name at all.
std::string status_error(const fs::path& path) {
  // The overload with an error code does not throw, and it keeps the reason even for a missing
  // file, which is otherwise only a file type.
  std::error_code error;
  (void)fs::status(path, error);
  return error ? error.message() : "no error";
}

#ifndef _WIN32
// An executable script at `name` in the sandbox's zarn folder.
fs::path script(const Sandbox& sandbox, std::string_view name, std::string_view text) {
  fs::path path = sandbox.zarn_dir() / name;
  testkit::write_file(path, text);
  // Mode 0755: the execute bits matter, because without them the start would be refused for its
  // permissions and never reach the interpreter line.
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
  // The same mount as the real one, with nothing run in it. It ends with the namespace, so the
  // folder is empty again and can be removed whatever the status.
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

#ifndef _WIN32
CauseSetting script_whose_interpreter_is_missing(const Sandbox& sandbox) {
  // Nothing creates this interpreter. The script exists and may be executed, yet the system
  // answers "no such file", which would be read as a missing script; the message must name the
  // interpreter line.
  const std::string interpreter =
      testkit::path_text(sandbox.zarn_dir() / "opt" / "py" / "bin" / "python3");
  const fs::path tool = script(sandbox, "zarn.py", concat({"#!", interpreter, "\nprint()\n"}));
  return CauseSetting{{{"ZARN_BIN", testkit::path_text(tool)}},
                      cannot_run(concat({"cannot start ", testkit::path_text(tool),
                                         ": the file exists, but its interpreter line is \"#!",
                                         interpreter, "\": bad interpreter: ", cannot_find()})),
                      {},
                      test_support::why_failed_starts_are_exit_statuses()};
}

CauseSetting script_written_with_windows_line_endings(const Sandbox& sandbox) {
  // The kernel takes the interpreter line up to the line feed, so it looks for "/bin/sh\r", which
  // does not exist though /bin/sh does. The message shows the carriage return as the two
  // characters \r.
  const fs::path tool = script(sandbox, "zarn.sh", "#!/bin/sh\r\nexit 0\r\n");
  return CauseSetting{{{"ZARN_BIN", testkit::path_text(tool)}},
                      cannot_run(concat({"cannot start ", testkit::path_text(tool),
                                         ": the file exists, but its interpreter line is "
                                         "\"#!/bin/sh\\r\", which ends in a carriage return (the "
                                         "file has Windows line endings): bad interpreter: ",
                                         cannot_find()})),
                      {},
                      test_support::why_failed_starts_are_exit_statuses()};
}

CauseSetting tool_on_a_file_system_mounted_noexec(const Sandbox& sandbox) {
  // Here the folder stays empty, so the tool's path leads to a file only inside the namespace that
  // the launcher makes.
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
}

CauseSetting zarn_bin_pasted_with_a_trailing_blank(const Sandbox&) {
  // With the blank it names another file, which does not exist. The message quotes the value, or
  // the blank could not be seen.
  const std::string value = concat({kScriptedZarn, " "});
  return CauseSetting{{{"ZARN_BIN", value}},
                      must_be_built(concat({"no zarn executable at \"", value,
                                            "\" (from ZARN_BIN): ", cannot_find()})),
                      {},
                      ""};
}

#endif

CauseSetting relative_zarn_bin_is_taken_from_the_working_directory(const Sandbox& sandbox) {
  // The value has a directory in it, so it is taken from the working directory and not looked up
  // in PATH. The message gives both the full path and the value as it was set.
  const fs::path relative = fs::path("bin") / "zarn";
  return CauseSetting{
      {{"ZARN_BIN", testkit::path_text(relative)}},
      must_be_built(concat({"no zarn executable at ",
                            testkit::path_text(working_directory(sandbox) / relative),
                            " (from ZARN_BIN=", testkit::path_text(relative),
                            ", relative to the working directory): ", cannot_find()})),
      {},
      ""};
}

CauseSetting bare_zarn_bin_found_nowhere_in_path(const Sandbox& sandbox) {
  // Both folders exist and are empty, so the search goes through them and finds nothing. The
  // message repeats this PATH in the same order.
  const fs::path first = sandbox.zarn_dir() / "bin-a";
  const fs::path second = sandbox.zarn_dir() / "bin-b";
  fs::create_directory(first);
  fs::create_directory(second);
  const std::string path =
      concat({testkit::path_text(first), kPathSeparator, testkit::path_text(second)});
  return CauseSetting{{{"ZARN_BIN", "zarn-nightly"}, {"PATH", path}},
                      must_be_built(concat({kNotInPath, path})),
                      {},
                      ""};
}

#ifndef _WIN32
CauseSetting bare_zarn_bin_whose_only_match_in_path_nobody_may_execute(const Sandbox& sandbox) {
  const fs::path first = sandbox.zarn_dir() / "bin-a";
  const fs::path second = sandbox.zarn_dir() / "bin-b";
  fs::create_directory(first);
  fs::create_directory(second);
  // A shell passes over it: the message says what it found there.
  const fs::path found = second / "zarn-nightly";
  testkit::write_file(found, "#!/bin/sh\n");
  // Mode 0644 has no execute bit at all, so the row holds for root too: root may execute a file
  // only if at least one such bit is set.
  fs::permissions(found, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  const std::string path =
      concat({testkit::path_text(first), kPathSeparator, testkit::path_text(second)});
  return CauseSetting{{{"ZARN_BIN", "zarn-nightly"}, {"PATH", path}},
                      must_be_built(concat({kNotInPath, path, "; ", testkit::path_text(found),
                                            " is there, but nobody may execute it (mode 0644)"})),
                      {},
                      ""};
}

#endif

CauseSetting zarn_bin_pasted_with_a_trailing_newline(const Sandbox&) {
  // The message must show the newline as the two characters \n inside quotes, so it stays on one
  // line. The cause is asked of the system, because Windows rejects such a name rather than not
  // finding it.
  const std::string value = concat({kScriptedZarn, "\n"});
  return CauseSetting{
      {{"ZARN_BIN", value}},
      must_be_built(concat({"no zarn executable at \"", kScriptedZarn, "\\n\" (from ZARN_BIN): ",
                            status_error(testkit::path_from_text(value))})),
      {},
      ""};
}

CauseSetting temporary_directory_named_by_its_variable(const Sandbox& sandbox) {
  // Never created, so no directory can be made inside it. The message keeps the X's of the name
  // pattern as they stand.
  const fs::path gone = sandbox.tmp() / "gone";
#ifdef _WIN32
  // CreateDirectoryW's ERROR_PATH_NOT_FOUND.
  const std::string cause = std::system_category().message(3);
#else
  const std::string cause = cannot_find();
#endif
  return CauseSetting{{{platform_support::kTempDirVariable, testkit::path_text(gone)}},
                      concat({"test set-up failed: cannot create temporary directory ",
                              testkit::path_text(gone / ".tmpXXXXXX"), " (from ",
                              platform_support::kTempDirVariable, "): ", cause}),
                      {},
                      ""};
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
const NamedCause kNamedCauses[] = {
#ifndef _WIN32
    {"script_whose_interpreter_is_missing", script_whose_interpreter_is_missing},
    {"script_written_with_windows_line_endings", script_written_with_windows_line_endings},
    {"tool_on_a_file_system_mounted_noexec", tool_on_a_file_system_mounted_noexec},
    {"zarn_bin_pasted_with_a_trailing_blank", zarn_bin_pasted_with_a_trailing_blank},
#endif
    {"relative_zarn_bin_is_taken_from_the_working_directory",
     relative_zarn_bin_is_taken_from_the_working_directory},
    {"bare_zarn_bin_found_nowhere_in_path", bare_zarn_bin_found_nowhere_in_path},
#ifndef _WIN32
    {"bare_zarn_bin_whose_only_match_in_path_nobody_may_execute",
     bare_zarn_bin_whose_only_match_in_path_nobody_may_execute},
#endif
    {"zarn_bin_pasted_with_a_trailing_newline", zarn_bin_pasted_with_a_trailing_newline},
    {"temporary_directory_named_by_its_variable", temporary_directory_named_by_its_variable},
};

class SuiteNamedCause : public testing::TestWithParam<NamedCause> {};

TEST_P(SuiteNamedCause, FailsEveryCaseWithAMessageThatNamesTheCause) {
  const Sandbox sandbox;
  // Runs first, as it makes the files and folders the suite will meet; only then is the skip
  // reason known.
  const CauseSetting setting = GetParam().set_up(sandbox);
  if (!setting.skip.empty()) GTEST_SKIP() << setting.skip;
  testkit::Command command = sandbox.suite_command({}, "json", setting.launcher);
  // Set after the sandbox has put in its own values, so that the row's ZARN_BIN, PATH or temporary
  // folder is the one in force.
  for (const auto& [name, value] : setting.env) command.env(name, value);

  const testkit::CapturedRun run = sandbox.run(command);

  const std::string& message = setting.message;
  expect_outcome(sandbox, run, failing_with(message));
  EXPECT_TRUE(sandbox.situations_seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SuiteNamedCause, testing::ValuesIn(kNamedCauses),
                         [](const testing::TestParamInfo<NamedCause>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
