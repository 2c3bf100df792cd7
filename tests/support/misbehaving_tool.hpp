// The real suite against tools that misbehave the way real tools do. Each
// tool is a shell script written into a sandbox of the test's own, where the
// suite's TMPDIR lies too, and records the pids of its processes there.
// Whatever the tool does, the suite must end with a verdict for each case it
// ran (or, when interrupted, by the signal), leave its TMPDIR empty and leave
// no process of the tool running. This is what the tests of each misbehaviour
// share: the sandbox, the verdicts read from the console, and the launchers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/console_block.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/system_probes.hpp"
#include "tests/support/unprivileged.hpp"

namespace misbehaving_tool {

namespace fs = std::filesystem;
using testkit::CapturedRun;
using testkit::Command;
using testkit::ExitStatus;

using test_support::build_paths::kAsUnprivilegedUser;
using test_support::build_paths::kKernelFeatureShim;
using test_support::build_paths::kReadEioShim;
using test_support::build_paths::kSignalOnWriteShim;
using test_support::build_paths::kSuite;
using test_support::build_paths::kZarn;

using auto_pick::CASE_NAMES;
using auto_pick::CLEAR_CASE;
using auto_pick::STARTUP_CASE;
using auto_pick::SUITE_NAME;
using auto_pick::WRAPPER_CASE;
using test_support::kEnvelope;

constexpr std::string_view kRunFailed = "failed to run zarn plugin-session-start: ";

// A tool's script that prints a correct envelope and then runs `rest`.
inline std::string envelope_then(std::string_view rest) {
  return "printf '%s\\n' '" + std::string(kEnvelope) + "'\n" + std::string(rest);
}

inline std::string only(std::string_view name) {
  return "--gtest_filter=" + std::string(SUITE_NAME) + "." + std::string(name);
}

// What the suite's console says of one case: "OK" or "FAILED", or empty
// when the case never ended, and the failure's message.
struct Verdict {
  std::string result;
  std::string message;
};

inline Verdict verdict_of(std::string_view console, std::string_view name) {
  const std::optional<test_support::ConsoleBlock> block =
      test_support::console_block(console, std::string(SUITE_NAME) + "." + std::string(name));
  if (!block) return {};
  // "<file>:<line>: Failure\n<message>\n"
  std::string_view failure = block->output;
  const std::size_t message = failure.find(": Failure\n");
  if (message != std::string_view::npos) failure.remove_prefix(message + 10);
  if (failure.ends_with('\n')) failure.remove_suffix(1);
  return {std::string(block->result), std::string(failure)};
}

// ---------------------------------------------------------------------------
// The sandbox: the tool, its records and the suite's TMPDIR

class Sandbox {
 public:
  Sandbox() {
    fs::create_directory(tmp());
    fs::create_directory(records());
    fs::create_directory(outside());
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // A test that failed may have left the tool running; it goes with the test.
  ~Sandbox() {
    for (const pid_t pid : recorded_pids()) {
      for (const char* program : {"sh", "sleep", "yes"}) {
        test_support::kill_if_running(pid, program);
      }
    }
  }

  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path records() const { return root_.path() / "records"; }
  fs::path outside() const { return root_.path() / "outside"; }
  fs::path tool() const { return root_.path() / "zarn"; }

  // The tool: a script that appends its own pid to the records first, then
  // runs `body`, in which $RECORD names the file for the pids it starts and
  // `left_the_group PID` waits until that process has left the tool's group.
  void write_tool(std::string_view body) const {
    const std::string record = (records() / "pids").native();
    testkit::write_file(tool(), "#!/bin/sh\nRECORD='" + record + "'\necho $$ >> \"$RECORD\"\n" +
                                    std::string(test_support::kShellLeftTheGroup) +
                                    std::string(body) + "\n");
    ::chmod(tool().c_str(), 0755);
  }

  // The suite with the tool as its zarn and its TMPDIR in the sandbox,
  // started through `launcher` (a wrapper and its arguments) when given.
  Command suite(const std::vector<std::string>& args,
                const std::vector<std::string>& launcher = {}) const {
    Command command(launcher.empty() ? suite_ : fs::path(launcher.front()));
    for (std::size_t i = 1; i < launcher.size(); ++i) command.arg(launcher[i]);
    if (!launcher.empty()) command.arg(suite_);
    for (const std::string& arg : args) command.arg(arg);
    return with_suite_environment(std::move(command));
  }

  // The launcher that runs the suite after `setup` (shell commands) and, the
  // moment the suite has exited, before anything else can clean up after it,
  // reports on standard error each recorded process that still runs.
  std::vector<std::string> reporting_survivors(std::string_view setup = ":") const {
    return {"/bin/sh", "-c",
            std::string(setup) + "\n\"$@\"\nstatus=$?\nfor pid in $(cat '" +
                (records() / "pids").native() +
                "'); do kill -0 \"$pid\" 2>/dev/null && echo \"left running: $pid\" >&2; done\n"
                "exit $status",
            "reporting-survivors"};
  }

  Command with_suite_environment(Command command) const {
    command.env_path("ZARN_BIN", tool()).env_path("TMPDIR", tmp());
    test_support::without_googletest_environment(command);
    return command;
  }

  std::vector<pid_t> recorded_pids() const {
    std::vector<pid_t> pids;
    std::error_code missing;
    if (!fs::exists(records() / "pids", missing)) return pids;
    const std::string text = testkit::read_file(records() / "pids");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      pids.push_back(std::stoi(text.substr(start, end - start)));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return pids;
  }

  // Whatever the suite left in its TMPDIR.
  std::string leftovers() const {
    std::string found;
    for (const auto& entry : fs::directory_iterator(tmp())) found += entry.path().native() + " ";
    return found;
  }

  // For records that name processes by pids of another namespace.
  void forget_recorded_pids() const { fs::remove(records() / "pids"); }

  // Makes the sandbox usable by `user`: it may pass through the root, owns
  // the suite's TMPDIR and the records, and runs a copy of the suite kept in
  // the sandbox. Returns why the user still cannot run that copy (the
  // sandbox's own TMPDIR may lie in a private folder), or "" when it can.
  std::string hand_over_to(const test_support::User& user) {
    test_support::hand_over(root_.path(), {tmp(), records()}, user);
    suite_ = test_support::copy_for_everyone(kSuite, root_.path() / "bin");
    return test_support::why_the_user_cannot_run(suite_);
  }

  // Runs the suite as a user that file permissions apply to: this process's
  // own, or "nobody" when it is root. Returns why that cannot be, or "".
  std::string run_as_an_ordinary_user() {
    if (!test_support::privileged()) return "";
    const std::optional<test_support::User> nobody = test_support::unprivileged_user();
    if (!nobody) return "running as root, with no user \"nobody\" to become";
    const std::string unreachable = hand_over_to(*nobody);
    if (!unreachable.empty()) {
      return "user \"nobody\" cannot run the suite from the sandbox: " + unreachable;
    }
    user_launcher_ = {kAsUnprivilegedUser};
    user_ = nobody->uid;
    return "";
  }
  // The launcher and the user that run_as_an_ordinary_user() chose.
  const std::vector<std::string>& user_launcher() const { return user_launcher_; }
  uid_t user() const { return user_; }

 private:
  testkit::TempDir root_ = testkit::TempDir::create();
  fs::path suite_ = kSuite;
  std::vector<std::string> user_launcher_;
  uid_t user_ = ::getuid();
};

// What ASan, which wants to be loaded first, is told when a shim is.
inline std::string asan_options_beside_a_shim() {
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  return std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
}

// The suite with `shim` preloaded; a shim wraps only the calls it names.
inline Command preloaded(Command suite, const char* shim) {
  suite.env("LD_PRELOAD", shim);
  suite.env("ASAN_OPTIONS", asan_options_beside_a_shim());
  return suite;
}

// `launcher` (empty: none) with the suite started through env(1) without the
// kernel features that `takes` names (see
// tests/support/kernel_feature_shim.cpp): the shim goes into the suite
// alone, never into the launcher before it.
inline std::vector<std::string> without_features(std::vector<std::string> launcher,
                                                 std::string_view takes) {
  if (takes.empty()) return launcher;
  launcher.insert(launcher.end(), {"/usr/bin/env", "LD_PRELOAD=" + std::string(kKernelFeatureShim),
                                   "KERNEL_FEATURE_SHIM_TAKES=" + std::string(takes),
                                   "ASAN_OPTIONS=" + asan_options_beside_a_shim()});
  return launcher;
}

// The paths of the entries in the homes in the suite's TMPDIR, each from its
// home, sorted and each followed by a blank.
inline std::string left_in_the_homes(const fs::path& tmp) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
    const fs::path path = fs::relative(entry.path(), tmp);
    if (path.has_parent_path()) names.insert(path.lexically_relative(*path.begin()).native());
  }
  std::string left;
  for (const std::string& name : names) left += name + " ";
  return left;
}

// Nothing of the run stays: no temporary home, no process of the tool.
inline void expect_nothing_left(const Sandbox& sandbox, std::size_t least_pids) {
  EXPECT_EQ(sandbox.leftovers(), "");
  const std::vector<pid_t> pids = sandbox.recorded_pids();
  EXPECT_GE(pids.size(), least_pids);
  for (const pid_t pid : pids) {
    EXPECT_TRUE(test_support::ends_soon(pid)) << "pid " << pid << " runs";
  }
}

// ThreadSanitizer takes a signal in a handler of its own and runs the
// program's only at its next intercepted call; one that arrives just as the
// suite enters poll() waits there until the tool ends. The build without it
// runs the tests that signal the suite.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kSignalsDeferred =
    "ThreadSanitizer defers a signal that arrives as the suite enters poll()";
#else
constexpr const char* kSignalsDeferred = nullptr;
#endif

}  // namespace misbehaving_tool
