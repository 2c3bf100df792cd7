// The real suite against tools that misbehave the way real tools do. Each
// tool is a shell script written into a sandbox of the test's own, where the
// suite's TMPDIR lies too, and records the pids of its processes there.
// Whatever the tool does, the suite must end with a verdict for each case it
// ran (or, when interrupted, by the signal), leave its TMPDIR empty and leave
// no process of the tool running.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/spawn_posix.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_fd_posix.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/console_block.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/named_rows.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/system_probes.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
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
std::string envelope_then(std::string_view rest) {
  return "printf '%s\\n' '" + std::string(kEnvelope) + "'\n" + std::string(rest);
}

std::string only(std::string_view name) {
  return "--gtest_filter=" + std::string(SUITE_NAME) + "." + std::string(name);
}

// What the suite's console says of one case: "OK" or "FAILED", or empty
// when the case never ended, and the failure's message.
struct Verdict {
  std::string result;
  std::string message;
};

Verdict verdict_of(std::string_view console, std::string_view name) {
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
    const CapturedRun premise =
        Command(kAsUnprivilegedUser).arg(suite_).arg("--gtest_list_tests").run();
    if (premise.status == ExitStatus::exited(0)) return "";
    return std::string(premise.err.view());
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
std::string asan_options_beside_a_shim() {
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  return std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0";
}

// The suite with `shim` preloaded; a shim wraps only the calls it names.
Command preloaded(Command suite, const char* shim) {
  suite.env("LD_PRELOAD", shim);
  suite.env("ASAN_OPTIONS", asan_options_beside_a_shim());
  return suite;
}

// `launcher` (empty: none) with the suite started through env(1) without the
// kernel features that `takes` names (see
// tests/support/kernel_feature_shim.cpp): the shim goes into the suite
// alone, never into the launcher before it.
std::vector<std::string> without_features(std::vector<std::string> launcher,
                                          std::string_view takes) {
  if (takes.empty()) return launcher;
  launcher.insert(launcher.end(), {"/usr/bin/env", "LD_PRELOAD=" + std::string(kKernelFeatureShim),
                                   "KERNEL_FEATURE_SHIM_TAKES=" + std::string(takes),
                                   "ASAN_OPTIONS=" + asan_options_beside_a_shim()});
  return launcher;
}

// The paths of the entries in the homes in the suite's TMPDIR, each from its
// home, sorted and each followed by a blank.
std::string left_in_the_homes(const fs::path& tmp) {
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
void expect_nothing_left(const Sandbox& sandbox, std::size_t least_pids) {
  EXPECT_EQ(sandbox.leftovers(), "");
  const std::vector<pid_t> pids = sandbox.recorded_pids();
  EXPECT_GE(pids.size(), least_pids);
  for (const pid_t pid : pids) {
    EXPECT_TRUE(test_support::ends_soon(pid)) << "pid " << pid << " runs";
  }
}

// ---------------------------------------------------------------------------
// A tool that signals its process group

// `kill 0` in an exit trap is a common idiom for taking background jobs down.
// It must take down the tool alone, never the suite that judges it.
TEST(MisbehavingTool, SignallingItsProcessGroupReachesOnlyTheTool) {
  const Sandbox sandbox;
  sandbox.write_tool("trap 'kill 0' EXIT\nsleep 987 &\necho $! >> \"$RECORD\"\nexit 0");
  const CapturedRun run = sandbox.suite({}).run();
  // The tool dies by its own SIGTERM, and every case judges that as it sees
  // fit; what counts is that the suite lives to judge all four.
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_NE(verdict_of(run.out, name).result, "") << name << "\n" << run.out;
  }
  const Verdict startup = verdict_of(run.out, STARTUP_CASE);
  EXPECT_EQ(startup.result, "FAILED");
  EXPECT_NE(startup.message.find("status=ExitStatus(signal=15 SIGTERM)"), std::string::npos)
      << startup.message;
  expect_nothing_left(sandbox, 8);
}

// ---------------------------------------------------------------------------
// A tool that leaves its outputs held open

TEST(MisbehavingTool, OutputHeldOpenAfterTheToolExitedFailsTheCaseAfterTheGracePeriod) {
  const Sandbox sandbox;
  sandbox.write_tool(envelope_then("sleep 987 &\necho $! >> \"$RECORD\"\nexit 0"));
  const CapturedRun run = sandbox.suite({only(STARTUP_CASE)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, STARTUP_CASE);
  EXPECT_EQ(verdict.result, "FAILED") << run.out;
  EXPECT_EQ(verdict.message,
            std::string(kRunFailed) +
                "cannot read the child's standard output and standard error to their end: held "
                "open 2 s after the child exited");
  expect_nothing_left(sandbox, 2);
}

// ---------------------------------------------------------------------------
// A tool that leaves processes behind outside its process group

struct StrayCase {
  const char* name;
  std::string tool;   // prints the envelope unless it holds the outputs
  const char* error;  // the start-up case's failure after kRunFailed, or "" for a pass
  std::size_t pids;   // that the tool records
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class ToolLeavingProcessesBehind : public testing::TestWithParam<StrayCase> {};

// Killing the tool's group cannot reach a process that left it. By the time
// the suite has exited, every process the tool started must be gone, its home
// deleted, and the case judged as if the process had never been there.
TEST_P(ToolLeavingProcessesBehind, NothingOfTheRunOutlivesTheSuite) {
  if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const StrayCase& c = GetParam();
  const Sandbox sandbox;
  sandbox.write_tool(c.tool);
  const CapturedRun run = sandbox.suite({only(STARTUP_CASE)}, sandbox.reporting_survivors()).run();
  EXPECT_EQ(run.err.view().find("left running"), std::string_view::npos) << run.err;
  const Verdict verdict = verdict_of(run.out, STARTUP_CASE);
  if (std::string_view(c.error).empty()) {
    EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
    EXPECT_EQ(verdict.result, "OK") << run.out;
  } else {
    EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
    EXPECT_EQ(verdict.result, "FAILED") << run.out;
    EXPECT_EQ(verdict.message, std::string(kRunFailed) + c.error);
  }
  expect_nothing_left(sandbox, c.pids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolLeavingProcessesBehind,
    testing::Values(
        StrayCase{"escaped_holder_of_the_outputs",
                  "setsid sleep 987 &\necho $! >> \"$RECORD\"\nleft_the_group $!",
                  "cannot read the child's standard output and standard error to their end: "
                  "held open 2 s after the child exited",
                  2},
        StrayCase{
            "escaped_daemon",
            envelope_then("setsid sleep 987 </dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\n"
                          "left_the_group $!"),
            "", 2},
        StrayCase{
            "double_forked_daemon",
            envelope_then("(setsid sleep 987 </dev/null >/dev/null 2>&1 & echo $! >> \"$RECORD\"; "
                          "left_the_group $!)"),
            "", 2},
        StrayCase{"background_job_of_a_shell_with_job_control",
                  envelope_then("RECORD=\"$RECORD\" bash -c 'set -m; sleep 987 </dev/null "
                                ">/dev/null 2>&1 & echo $! >> \"$RECORD\"'"),
                  "", 2},
        StrayCase{"daemon_writing_into_the_home",
                  envelope_then(
                      "setsid sh -c 'while :; do echo x > \"$HOME/log\"; done' "
                      "</dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\nleft_the_group $!"),
                  "", 2}),
    [](const testing::TestParamInfo<StrayCase>& info) { return std::string(info.param.name); });

// In a pid namespace whose /proc is still the outer one's (unshare --pid
// without --mount-proc), /proc names each process by its outer pid. Once the
// namespace's first process ends the kernel kills whatever is left in it, so
// the launcher looks inside, right after the suite, twice run, has exited.
TEST(MisbehavingTool, LeftoversAreSweptInAPidNamespaceWithoutItsOwnProc) {
  if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> in_namespace = {"/usr/bin/unshare", "--pid", "--fork"};
  const CapturedRun premise =
      Command(in_namespace[0]).arg(in_namespace[1]).arg(in_namespace[2]).arg("true").run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "cannot make a pid namespace (needs root): " << premise.err;
  }
  const Sandbox sandbox;
  sandbox.write_tool(
      envelope_then("setsid sleep 987 </dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\n"
                    "left_the_group $!"));
  std::vector<std::string> launcher = in_namespace;
  for (const std::string& word : sandbox.reporting_survivors()) launcher.push_back(word);
  const CapturedRun run = sandbox.suite({only(STARTUP_CASE), "--gtest_repeat=2"}, launcher).run();
  EXPECT_EQ(run.err.view().find("left running"), std::string_view::npos) << run.err;
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(sandbox.leftovers(), "");
  // Two runs of the tool and its daemon, by their pids in the namespace,
  // which name other processes out here.
  EXPECT_EQ(sandbox.recorded_pids().size(), 4U);
  sandbox.forget_recorded_pids();
}

// A helper in a session of its own that starts another in a session of its
// own: the first is adopted by the suite, the second only once the first is
// killed. Each records its pid; the tool waits for both.
constexpr const char* kNestedSessions =
    "RECORD=\"$RECORD\" setsid sh -c 'setsid sleep 987 </dev/null >/dev/null 2>&1 & "
    "echo $! >> \"$RECORD\"; exec sleep 987' </dev/null >/dev/null 2>&1 &\n"
    "echo $! >> \"$RECORD\"\nleft_the_group $!\n"
    "for i in $(seq 500); do [ $(wc -l < \"$RECORD\") -ge 3 ] && break; sleep 0.01; done";

struct MissingFeatureCase {
  const char* name;
  const char* takes;  // kernel features taken away (kernel_feature_shim.cpp)
};

void PrintTo(const MissingFeatureCase& c, std::ostream* os) { *os << c.name; }

class SweepWithoutAKernelFeature : public testing::TestWithParam<MissingFeatureCase> {};

// Where pidfd_send_signal is refused (a seccomp profile that does not know
// it) or /proc lists no children (a kernel without CONFIG_PROC_CHILDREN), the
// sweep still ends every leftover, through the pids of the suite's own
// unreaped children and the groups they lead, and a walk over /proc.
TEST_P(SweepWithoutAKernelFeature, NothingOfTheRunOutlivesTheSuite) {
  if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Sandbox sandbox;
  sandbox.write_tool(envelope_then(kNestedSessions));
  const CapturedRun run =
      sandbox
          .suite({only(STARTUP_CASE)},
                 without_features(sandbox.reporting_survivors(), GetParam().takes))
          .run();
  EXPECT_EQ(run.err.view().find("left running"), std::string_view::npos) << run.err;
  EXPECT_EQ(run.err.view().find("testkit:"), std::string_view::npos) << run.err;
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  expect_nothing_left(sandbox, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SweepWithoutAKernelFeature,
    testing::Values(MissingFeatureCase{"pidfd_send_signal_refused", "pidfd_send_signal"},
                    MissingFeatureCase{"no_children_files", "children_files"},
                    MissingFeatureCase{"neither", "pidfd_send_signal,children_files"}),
    [](const testing::TestParamInfo<MissingFeatureCase>& info) {
      return std::string(info.param.name);
    });

// Where /proc does not show the suite, nothing can be swept safely: the suite
// says so once, whatever the number of runs, and what to do about it.
TEST(MisbehavingTool, SweepThatCannotBeDoneIsSaidOnce) {
  if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Sandbox sandbox;
  sandbox.write_tool(
      envelope_then("setsid sleep 987 </dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\n"
                    "left_the_group $!"));
  const CapturedRun run =
      sandbox.suite({only(STARTUP_CASE), "--gtest_repeat=2"}, without_features({}, "proc_self"))
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  const std::string_view said =
      "testkit: processes that a run leaves behind outside its process group are not swept: "
      "/proc does not show this process (mounted for another pid namespace, or not at all), and "
      "they may outlive the suite. Mount a /proc for the suite's pid namespace "
      "(unshare --pid --fork --mount-proc), or run it in a container of its own.\n";
  const std::size_t first = run.err.view().find(said);
  EXPECT_NE(first, std::string_view::npos) << run.err;
  EXPECT_EQ(run.err.view().find(said, first + 1), std::string_view::npos) << run.err;
  // The two helpers go with the sandbox.
  EXPECT_EQ(sandbox.recorded_pids().size(), 4U);
  EXPECT_EQ(sandbox.leftovers(), "");
}

// ---------------------------------------------------------------------------
// A tool that freezes a leftover

// A cgroup of the v1 freezer, made for one test and removed with it: thawed,
// and what is in it killed and waited for, whatever the test did. The v2
// freezer lets SIGKILL through, so only v1 holds a killed process.
class FreezerCgroup {
 public:
  // Makes the cgroup for a FreezerCgroup to own, or says why it cannot.
  static std::optional<fs::path> make(std::string& why_not) {
    const fs::path hierarchy = "/sys/fs/cgroup/freezer";
    if (!fs::exists(hierarchy / "freezer.state") && !fs::exists(hierarchy / "tasks")) {
      why_not = "no cgroup v1 freezer at " + hierarchy.native() +
                " (the v2 freezer lets SIGKILL through)";
      return std::nullopt;
    }
    const fs::path path = hierarchy / ("misbehaving-tool-test-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::create_directory(path, error) || error) {
      why_not = "cannot make a freezer cgroup (needs root): " + error.message();
      return std::nullopt;
    }
    return path;
  }
  explicit FreezerCgroup(fs::path path) noexcept : path_(std::move(path)) {}
  FreezerCgroup(const FreezerCgroup&) = delete;
  FreezerCgroup& operator=(const FreezerCgroup&) = delete;
  ~FreezerCgroup() {
    try {
      testkit::write_file(path_ / "freezer.state", "THAWED");
    } catch (const std::exception&) {
      // Gone already, or never frozen.
    }
    for (int attempt = 0; attempt < 500 && !fs::remove(path_, ignored_); ++attempt) {
      std::istringstream pids(testkit::read_file_or_empty(path_ / "cgroup.procs"));
      for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
      ::usleep(10000);
    }
  }

  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  std::error_code ignored_;
};

// A tool run as root that moves a helper of its own session into a freezer
// cgroup and freezes it, then exits: SIGKILL cannot end the helper until it
// is thawed. The suite names it, leaves it, deletes the home and ends with
// its verdicts; the launcher reports whether the helper was still there
// when the suite ended, thaws it, and says when the suite ended.
class FrozenLeftover : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (!fs::exists("/usr/bin/timeout")) GTEST_SKIP() << "no timeout(1) to bound the suite with";
    std::string why_not;
    const std::optional<fs::path> made = FreezerCgroup::make(why_not);
    if (!made) GTEST_SKIP() << why_not;
    cgroup_.emplace(*made);
    const fs::path state = cgroup_->path() / "freezer.state";
    sandbox_.write_tool(envelope_then(
        "setsid sleep 987 </dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\n"
        "left_the_group $!\necho $! > '" +
        (cgroup_->path() / "cgroup.procs").native() + "'\necho FROZEN > '" + state.native() +
        "'\n"
        "until grep -q FROZEN '" +
        state.native() +
        "'; do sleep 0.01; done\n"
        "echo $! > '" +
        helper_.native() + "'"));
  }

  // The launcher's lines once the suite, started by `script`, has ended.
  std::string after_the_suite() const {
    return "ended=$(date +%s%N)\nread -r helper < '" + helper_.native() +
           "'\nkill -0 \"$helper\" 2>/dev/null && echo \"frozen helper still there: $helper\" >&2\n"
           "echo THAWED > '" +
           (cgroup_->path() / "freezer.state").native() +
           "'\n"
           "echo \"ended after the signal: $(( (ended - signalled) / 1000000 )) ms\" >&2\n"
           "exit $status";
  }

  Sandbox sandbox_;
  const fs::path helper_ = sandbox_.records() / "helper";
  std::optional<FreezerCgroup> cgroup_;
};

TEST_F(FrozenLeftover, IsNamedAndLeftAndTheSuiteEndsWithItsVerdicts) {
  const CapturedRun run =
      sandbox_
          .suite(
              {only(STARTUP_CASE)},
              {"/bin/sh", "-c",
               "signalled=0\n/usr/bin/timeout -s KILL 20 \"$@\"\nstatus=$?\n" + after_the_suite(),
               "frozen"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  const std::string helper = testkit::read_file_or_empty(helper_);
  ASSERT_FALSE(helper.empty());
  const std::string pid = helper.substr(0, helper.find('\n'));
  EXPECT_NE(run.err.view().find("testkit: process " + pid +
                                ", left behind by a run, did not end within 2000 ms of SIGKILL "
                                "(in a frozen cgroup, or stuck in the kernel): it stays as it "
                                "is\n"),
            std::string_view::npos)
      << run.err;
  EXPECT_NE(run.err.view().find("frozen helper still there: " + pid), std::string_view::npos)
      << run.err;
  // Thawed, the helper ends by the SIGKILL it holds.
  expect_nothing_left(sandbox_, 2);
}

// SIGTERM while the suite waits for the frozen helper: the wait is cut short
// and the suite ends by the signal, its home gone.
TEST_F(FrozenLeftover, InterruptDuringTheWaitEndsTheSuitePromptly) {
  const CapturedRun run =
      sandbox_
          .suite({only(STARTUP_CASE)},
                 {"/bin/bash", "-c",
                  "/usr/bin/timeout --foreground -s KILL 20 \"$@\" & watched=$!\n"
                  "until [ -s '" +
                      helper_.native() +
                      "' ]; do sleep 0.01; done\nsleep 0.3\n"
                      "signalled=$(date +%s%N)\nkill -TERM $watched\nwait $watched\nstatus=$?\n" +
                      after_the_suite(),
                  "interrupted"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(128 + SIGTERM)) << run.out << run.err;
  std::smatch ended;
  const std::string err(run.err.view());
  ASSERT_TRUE(std::regex_search(err, ended, std::regex("ended after the signal: ([0-9]+) ms")))
      << err;
  // Well within the 2 s that an uninterrupted wait takes.
  EXPECT_LT(std::stoi(ended[1]), 1000) << err;
  expect_nothing_left(sandbox_, 2);
}

// ---------------------------------------------------------------------------
// A tool whose leftovers fork without end

// The processes of a session that have not ended.
std::vector<pid_t> members_of_session(pid_t session) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = testkit::read_file_or_empty(entry.path() / "stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // "<state> <parent> <group> <session> ..." after the name.
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t member_of = 0;
    if (fields >> state >> parent >> group >> member_of && member_of == session && state != 'Z' &&
        state != 'X') {
      members.push_back(std::stoi(entry.path().filename().native()));
    }
  }
  return members;
}

// Clean-up for a test that failed: ends every process of the session,
// stopping them all first so that none can fork meanwhile.
void end_session(pid_t session) {
  for (int walk = 0; walk < 1000; ++walk) {
    bool running = false;
    for (const pid_t pid : members_of_session(session)) {
      const char state = test_support::process_state(pid);
      if (state != 'T' && state != 't') {
        ::kill(pid, SIGSTOP);
        running = true;
      }
    }
    if (!running) break;
  }
  for (const pid_t pid : members_of_session(session)) ::kill(pid, SIGKILL);
}

// How many threads the user has: a limit on the user's processes counts
// them all (RLIMIT_NPROC).
std::size_t threads_of(uid_t uid) {
  std::size_t threads = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string status = testkit::read_file_or_empty(entry.path() / "status");
    const std::size_t real_uid = status.find("\nUid:\t");
    const std::size_t count = status.find("\nThreads:\t");
    if (real_uid == std::string::npos || count == std::string::npos) continue;
    if (std::stoul(status.substr(real_uid + 6)) == uid)
      threads += std::stoul(status.substr(count + 10));
  }
  return threads;
}

// A tool that leaves a fork bomb behind, in a session of its own, and writes
// that session's id to `bomb`; `then` runs once the bomb has started, as the
// tool's last words.
std::string fork_bomb_tool(const fs::path& bomb, std::string_view then) {
  // The pause is forked before the bomb, which soon takes every free slot.
  return envelope_then(
      "mkfifo \"$HOME/started\"\nsleep 1 & pause=$!\n"
      "setsid sh -c 'echo > \"$HOME/started\"; exec perl -e \"while (1) { fork }\"' "
      "</dev/null >/dev/null 2>&1 &\necho $! >> \"$RECORD\"\necho $! > '" +
      bomb.native() + "'\nread started < \"$HOME/started\"\nwait $pause\n" + std::string(then));
}

// The launcher's lines after the suite ends: what is left in the bomb's
// session, counted with the shell's own commands alone (a fork might find no
// slot), and the suite's status as the launcher's.
std::string count_left_in_bomb(const fs::path& bomb) {
  return "read -r session < '" + bomb.native() +
         "'\nleft=0\n"
         "for stat in /proc/[0-9]*/stat; do\n"
         "  read -r line 2>/dev/null < \"$stat\" || continue\n"
         "  set -- ${line##*\") \"}\n"
         "  [ \"$4\" = \"$session\" ] && [ \"$1\" != Z ] && left=$((left + 1))\n"
         "done\n"
         "echo \"left in the session: $left\" >&2\nexit $status";
}

// A tool that leaves a fork bomb behind, run as an ordinary user, whom a limit
// on the user's processes binds (as a shared machine has): 200 more than the
// user has. The tests need perl to fork without end and timeout(1) to bound
// the suite, and skip without them. Whatever a test's shortened sweep left,
// the bomb's session is ended at the end.
class LeftoverForkBomb : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (!fs::exists("/usr/bin/timeout")) GTEST_SKIP() << "no timeout(1) to bound the suite with";
    if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to fork without end";
    const std::string no_ordinary_user = sandbox_.run_as_an_ordinary_user();
    if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  }
  void TearDown() override {
    if (fs::exists(bomb_)) end_session(std::stoi(testkit::read_file(bomb_)));
  }

  // The suite's startup case, started by `script` under the limit as the
  // ordinary user; the script runs the suite as "$@" and then counts what is
  // left in the bomb's session.
  CapturedRun run_suite(const std::string& script) {
    std::vector<std::string> launcher = sandbox_.user_launcher();
    const std::string limited = "ulimit -u " + std::to_string(threads_of(sandbox_.user()) + 200) +
                                " || exit 125\n" + kNoLeakCheckAtTheLimit + script +
                                count_left_in_bomb(bomb_);
    launcher.insert(launcher.end(), {"/bin/bash", "-c", limited, "limited"});
    return sandbox_.suite({only(STARTUP_CASE)}, launcher).run();
  }

  // LeakSanitizer's check at the suite's exit needs a thread of its own,
  // which the process limit that the bomb filled may still refuse (a fatal
  // error of the check, seen in the asan gate); every other run checks leaks.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr const char* kNoLeakCheckAtTheLimit =
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n";
#else
  static constexpr const char* kNoLeakCheckAtTheLimit = "";
#endif

  Sandbox sandbox_;
  const fs::path bomb_ = sandbox_.records() / "bomb";
};

// Killing frees a slot that the bomb refills at once, so a sweep that kills
// before it stops never ends. A watchdog bounds the suite.
TEST_F(LeftoverForkBomb, IsSweptWithinSeconds) {
  sandbox_.write_tool(fork_bomb_tool(bomb_, ""));
  const CapturedRun run = run_suite("/usr/bin/timeout -k 2 20 \"$@\"\nstatus=$?\n");
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_NE(run.err.view().find("left in the session: 0\n"), std::string_view::npos) << run.err;
  expect_nothing_left(sandbox_, 2);
}

// ThreadSanitizer takes a signal in a handler of its own and runs the
// program's only at its next intercepted call; one that arrives just as the
// suite enters poll() waits there until the tool ends (seen about once in a
// dozen runs under load). The build without it runs the tests that
// signal the suite.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kSignalsDeferred =
    "ThreadSanitizer defers a signal that arrives as the suite enters poll()";
#else
constexpr const char* kSignalsDeferred = nullptr;
#endif

// Ctrl-C while the suite sweeps the bomb: the sweep goes on only a few steps
// more, and the suite ends by the interrupt with its home gone, well before
// the watchdog. The launcher sends SIGINT once the tool says it is about to
// end, so that the interrupt meets the wait for the tool's group or, most
// often, the sweep after it; either way the outcome must be the same.
TEST_F(LeftoverForkBomb, InterruptDuringItsSweepEndsTheSuitePromptly) {
  if (kSignalsDeferred != nullptr) GTEST_SKIP() << kSignalsDeferred;
  const fs::path ending = sandbox_.records() / "ending";
  ASSERT_EQ(::mkfifo(ending.c_str(), 0666), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(ending.c_str(), 0666), 0) << std::strerror(errno);
  sandbox_.write_tool(fork_bomb_tool(bomb_, "echo > '" + ending.native() + "'"));
  // timeout forwards the SIGINT to the suite alone (--foreground) and exits
  // with 128 + 2 when the suite ends by it; 124 says the watchdog fired.
  // The reads open the pipe both ways, so that neither blocks for good; the
  // short one after the tool's word is a pause without a fork.
  const CapturedRun run = run_suite(
      "/usr/bin/timeout --foreground -k 2 20 \"$@\" & watched=$!\nread -r -t 25 word <> '" +
      ending.native() + "'\nread -r -t 0.05 word <> '" + ending.native() +
      "'\nkill -INT $watched\nwait $watched\nstatus=$?\n");
  EXPECT_EQ(run.status, ExitStatus::exited(128 + SIGINT)) << run.out << run.err;
  EXPECT_NE(run.err.view().find("left in the session: "), std::string_view::npos) << run.err;
  EXPECT_EQ(sandbox_.leftovers(), "");
}

// ---------------------------------------------------------------------------
// Interrupts while a case runs

struct InterruptCase {
  const char* name;
  int signal;
  const char* tool;  // $PPID is the suite, which leads its own process group
  std::size_t pids;  // that the tool records
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedSuite : public testing::TestWithParam<InterruptCase> {};

// The child's group is killed, the temporary home deleted, and the suite ends
// by the same signal, so that its caller learns what happened.
// The suite with `tool` as its zarn ends by `signal`, before the start-up
// case has a verdict, and leaves nothing behind.
void expect_interrupted_cleanly(std::string_view tool, int signal, std::size_t pids) {
  const Sandbox sandbox;
  sandbox.write_tool(tool);
  // SIGQUIT's default action dumps core, and so do others: not into the
  // test's directory.
  const CapturedRun run =
      sandbox
          .suite({only(STARTUP_CASE)}, {"/bin/sh", "-c", "ulimit -c 0 && exec \"$@\"", "no-core"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::signaled(signal)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "");
  expect_nothing_left(sandbox, pids);
}

TEST_P(InterruptedSuite, LeavesNothingAndEndsByTheSignal) {
  if (kSignalsDeferred != nullptr) GTEST_SKIP() << kSignalsDeferred;
  const InterruptCase& c = GetParam();
  expect_interrupted_cleanly(c.tool, c.signal, c.pids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedSuite,
    testing::Values(
        // Ctrl-C goes to the terminal's whole foreground group, which the
        // tool is no longer part of.
        InterruptCase{"sigint_to_the_suites_group_while_a_straggler_holds_the_outputs", SIGINT,
                      "sleep 987 &\necho $! >> \"$RECORD\"\nkill -s INT -- -$PPID\nwait", 2},
        InterruptCase{"sigterm_while_the_tool_is_stopped_with_its_outputs_closed", SIGTERM,
                      "exec >/dev/null 2>&1\nsleep 987 &\necho $! >> \"$RECORD\"\n"
                      "kill -s TERM $PPID &\nkill -s STOP $$",
                      2},
        InterruptCase{"sighup_while_the_tool_sleeps", SIGHUP, "kill -s HUP $PPID\nexec sleep 987",
                      1},
        // Ctrl-\\ from the terminal.
        InterruptCase{"sigquit_while_the_tool_sleeps", SIGQUIT,
                      "kill -s QUIT $PPID\nexec sleep 987", 1}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

// Every other signal whose default action ends a process and that a program
// may catch, sent by a tool whose helper still runs: the same clean end as
// SIGTERM's, never an end that leaves the home and the helper behind, nor a
// suite that lets the signal pass. The tool itself ends 5 s later, so that a
// suite that let the signal pass fails the row instead of hanging it.
struct AnySignal {
  std::string name;
  int signal;
};

void PrintTo(const AnySignal& c, std::ostream* os) { *os << c.name; }

class SignalledSuite : public testing::TestWithParam<AnySignal> {};

TEST_P(SignalledSuite, LeavesNothingAndEndsByTheSignal) {
  if (kSignalsDeferred != nullptr) GTEST_SKIP() << kSignalsDeferred;
  const int signal = GetParam().signal;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) {
    GTEST_SKIP() << "the sanitizer's own handler takes this signal and reports it";
  }
#endif
#ifdef SIGRTMIN
  // The tool, a program of the build machine, names the signal by the
  // kernel's number, which qemu's user mode shows the suite as another.
  if (signal >= SIGRTMIN) {
    if (const std::string why = test_support::why_emulated(); !why.empty()) {
      GTEST_SKIP() << why
                   << ", and the build machine's programs number the real-time signals "
                      "apart from it (qemu keeps two of them for itself)";
    }
  }
#endif
  expect_interrupted_cleanly(
      "sleep 987 &\necho $! >> \"$RECORD\"\nkill -" + std::to_string(signal) + " $PPID\nsleep 5",
      signal, 2);
}

std::vector<AnySignal> ending_signals() {
  std::vector<AnySignal> signals = {
      {"sigusr1", SIGUSR1},
      {"sigusr2", SIGUSR2},
      {"sigalrm", SIGALRM},
      {"sigvtalrm", SIGVTALRM},
      {"sigprof", SIGPROF},
      {"sigxcpu", SIGXCPU},
      {"sigio", SIGIO},
      // The system raises these for the suite's own writes (beyond the file
      // size limit, into a pipe that nobody reads); sent by another process
      // they end it like the others.
      {"sigxfsz_sent", SIGXFSZ},
      {"sigpipe_sent", SIGPIPE},
      // Sent by another process, these are no fault of the suite's own.
      {"sigsegv_sent", SIGSEGV},
      {"sigabrt_sent", SIGABRT}};
#ifdef SIGPWR
  signals.push_back({"sigpwr", SIGPWR});
#endif
#ifdef SIGSTKFLT
  signals.push_back({"sigstkflt", SIGSTKFLT});
#endif
#ifdef SIGRTMIN
  signals.push_back({"sigrtmin", SIGRTMIN});
  signals.push_back({"sigrtmin_plus_5", SIGRTMIN + 5});
  signals.push_back({"sigrtmax", SIGRTMAX});
#endif
  return signals;
}

INSTANTIATE_TEST_SUITE_P(Table, SignalledSuite, testing::ValuesIn(ending_signals()),
                         [](const testing::TestParamInfo<AnySignal>& info) {
                           return info.param.name;
                         });

// Any signal that the suite was started with ignored stays ignored, as
// SIGHUP does under nohup.
class SuiteStartedWithASignalIgnored : public testing::TestWithParam<AnySignal> {};

TEST_P(SuiteStartedWithASignalIgnored, KeepsIgnoringIt) {
  const std::string signal = std::to_string(GetParam().signal);
  const Sandbox sandbox;
  sandbox.write_tool("kill -" + signal + " $PPID");
  const CapturedRun run =
      sandbox
          .suite({only(WRAPPER_CASE)},
                 {"/bin/bash", "-c", "trap '' " + signal + "; exec \"$@\"", "ignoring"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, WRAPPER_CASE).result, "OK") << run.out;
  expect_nothing_left(sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteStartedWithASignalIgnored,
    testing::Values(AnySignal{"sigterm", SIGTERM}, AnySignal{"sigusr1", SIGUSR1},
                    AnySignal{"sigalrm", SIGALRM}, AnySignal{"sigusr2", SIGUSR2}),
    [](const testing::TestParamInfo<AnySignal>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Interrupts while the suite writes its console or its report

class InterruptedOnAStalledConsole : public testing::TestWithParam<AnySignal> {};

// Waits up to `at_most` for `done`, looking every few milliseconds.
template <typename Done>
bool within(std::chrono::milliseconds at_most, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + at_most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The tool floods its standard output, so that the start-up case fails with
// megabytes of evidence, which the suite writes to its standard output: a
// FIFO that this test holds open and never reads, as a stalled CI runner's
// pipe. An interrupt meets the suite waiting for that console and must not
// wait with it: the suite ends by the signal within two seconds, its home
// gone before the verdict was printed.
TEST_P(InterruptedOnAStalledConsole, EndsByTheSignalWithinSeconds) {
  if (kSignalsDeferred != nullptr) GTEST_SKIP() << kSignalsDeferred;
  const int signal = GetParam().signal;
  const Sandbox sandbox;
  const fs::path console = sandbox.records() / "console";
  const fs::path suite_pid = sandbox.records() / "suite";
  ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0) << std::strerror(errno);
  const testkit::UniqueFd held(::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(held.is_open()) << std::strerror(errno);
  const int console_size = ::fcntl(held.get(), F_GETPIPE_SZ);
  ASSERT_GT(console_size, 0) << std::strerror(errno);
  sandbox.write_tool("echo $PPID > '" + suite_pid.native() +
                     "'\nhead -c 4000000 /dev/zero | tr '\\0' x");
  const Command suite = sandbox.suite({only(STARTUP_CASE)},
                                      {"/bin/sh", "-c", "exec \"$@\" > \"$0\"", console.native()});

  std::optional<CapturedRun> run;
  std::thread running([&suite, &run] { run = suite.run(); });
  pid_t pid = 0;
  const bool started = within(std::chrono::seconds(10), [&] {
    std::error_code missing;
    if (!fs::exists(suite_pid, missing)) return false;
    const std::string text = testkit::read_file(suite_pid);
    if (!text.ends_with('\n')) return false;
    pid = std::stoi(text);
    return true;
  });
  // Full but for the first page, which may hold only GoogleTest's first lines.
  const bool console_full =
      started && within(std::chrono::seconds(10), [&] {
        int queued = 0;
        return ::ioctl(held.get(), FIONREAD, &queued) == 0 && queued > console_size - 4096;
      });
  if (started) ::kill(pid, signal);
  const auto sent = std::chrono::steady_clock::now();
  const bool ended = started && within(std::chrono::seconds(5),
                                       [pid] { return test_support::process_ended(pid); });
  const auto took = std::chrono::steady_clock::now() - sent;
  if (started && !ended) ::kill(pid, SIGKILL);
  running.join();

  ASSERT_TRUE(started) << "the tool never ran: " << run->err;
  EXPECT_TRUE(console_full) << "the suite never filled its console";
  EXPECT_TRUE(ended) << "the suite still ran 5 s after the signal";
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(run->status, ExitStatus::signaled(signal)) << run->err;
  expect_nothing_left(sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedOnAStalledConsole,
                         testing::Values(AnySignal{"sigint", SIGINT},
                                         AnySignal{"sigterm", SIGTERM}),
                         [](const testing::TestParamInfo<AnySignal>& info) {
                           return info.param.name;
                         });

class SignalledWhileWritingTheReport : public testing::TestWithParam<AnySignal> {};

// The signal meets the suite as it starts writing its report into the new
// file that is to take the report's place (the shim sends it at the first
// write there). The suite ends by it, and the earlier report stays as it was,
// with nothing beside it.
TEST_P(SignalledWhileWritingTheReport, LeavesTheEarlierReportAndNothingBesideIt) {
  const int signal = GetParam().signal;
  const Sandbox sandbox;
  sandbox.write_tool(":");
  const fs::path report = sandbox.outside() / "report.json";
  testkit::write_file(report, "earlier report\n");
  Command suite = sandbox.suite({only(WRAPPER_CASE), "--gtest_output=json:" + report.native()});
  suite.env("LD_PRELOAD", kSignalOnWriteShim)
      .env("SIGNAL_ON_WRITE_SUFFIX", ".tmp")
      .env("SIGNAL_ON_WRITE_SIGNAL", std::to_string(signal));
  // ASan wants to be loaded first; the shim only wraps write().
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  suite.env("ASAN_OPTIONS",
            std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0");

  const CapturedRun run = suite.run();

  EXPECT_EQ(run.status, ExitStatus::signaled(signal)) << run.out << run.err;
  std::string beside;
  for (const auto& entry : fs::directory_iterator(sandbox.outside())) {
    beside += entry.path().filename().native() + " ";
  }
  EXPECT_EQ(beside, "report.json ");
  EXPECT_EQ(testkit::read_file(report), "earlier report\n");
  expect_nothing_left(sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalledWhileWritingTheReport,
                         testing::Values(AnySignal{"sigterm", SIGTERM}, AnySignal{"sigint", SIGINT},
                                         AnySignal{"sigpipe", SIGPIPE}),
                         [](const testing::TestParamInfo<AnySignal>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// The live-record case under a restriction of the suite's process

// The tool reads the record that the suite planted for it; one that cannot
// read it announces auto-pick, which the case refuses.
constexpr const char* kToolReadingTheRecord =
    "record=\"$LUMO_HOME/zarnery/phase33-test-clear/info.json\"\n"
    "{ [ -r \"$record\" ] && cat \"$record\" >/dev/null; } || "
    "printf '%s\\n' 'cannot read the record <lumo-live-auto-pick>'";

struct Restriction {
  const char* name;
  const char* shell;  // sets the restriction before the suite runs
  int status;
  const char* result;           // of the live-record case
  const char* message;          // its failure, HOME standing for its home
  std::size_t pids;             // that the tool records
  bool raises_sigxfsz = false;  // the system's, for a write of the suite's own
};

void PrintTo(const Restriction& r, std::ostream* os) { *os << r.name; }

// Under ThreadSanitizer, whose handler stands before the suite's, the
// system's SIGXFSZ for a write of the suite's own ended the suite in the tsan
// gate: the suite's handler cannot tell it there from one sent from outside.
// The builds without it run the row.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kOwnSigxfszUnseen =
    "under ThreadSanitizer the suite cannot tell the system's SIGXFSZ from one sent";
#else
constexpr const char* kOwnSigxfszUnseen = nullptr;
#endif

class RestrictedSuite : public testing::TestWithParam<Restriction> {};

// `message` with the path of the home below `tmp` shown as HOME.
std::string with_home_named(std::string message, const fs::path& tmp) {
  const std::string folder = tmp.native() + "/";
  constexpr std::size_t kHomeName = std::string_view(".tmpXXXXXX").size();
  const std::size_t at = message.find(folder);
  if (at != std::string::npos) message.replace(at, folder.size() + kHomeName, "HOME");
  return message;
}

// As an ordinary user where the test runs as root, whom no permission binds.
TEST_P(RestrictedSuite, EndsTheCaseAsItShouldAndLeavesNothing) {
  const Restriction& r = GetParam();
  if (r.raises_sigxfsz && kOwnSigxfszUnseen != nullptr) GTEST_SKIP() << kOwnSigxfszUnseen;
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  sandbox.write_tool(kToolReadingTheRecord);
  // The tool appends to its records under the suite's umask.
  const fs::path pids = sandbox.records() / "pids";
  testkit::write_file(pids, "");
  fs::permissions(pids, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec));
  std::vector<std::string> launcher = sandbox.user_launcher();
  launcher.insert(launcher.end(),
                  {"/bin/sh", "-c", std::string(r.shell) + " && exec \"$@\"", "restricted"});

  const CapturedRun run = sandbox.suite({only(CLEAR_CASE)}, launcher).run();

  EXPECT_EQ(run.status, ExitStatus::exited(r.status)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, CLEAR_CASE);
  EXPECT_EQ(verdict.result, r.result) << run.out;
  if (*r.message != '\0') {
    EXPECT_EQ(with_home_named(verdict.message, sandbox.tmp()), r.message);
  }
  expect_nothing_left(sandbox, r.pids);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestrictedSuite,
    testing::Values(
        // The home and the record's folders are the suite's own, made with
        // the modes that the tool needs whatever the umask.
        Restriction{"umask_777", "umask 777", 0, "OK", "", 1},
        // The record's write fails with the system's error; nothing ends the
        // suite before it deletes the home.
        Restriction{"file_size_limit_0", "ulimit -f 0", 1, "FAILED",
                    "test set-up failed: cannot write "
                    "HOME/zarnery/phase33-test-clear/info.json: File too large",
                    0, true}),
    [](const testing::TestParamInfo<Restriction>& info) { return std::string(info.param.name); });

// Every descriptor that the suite holds while a case runs is close-on-exec:
// the testkit's spawn passes on only the three it names, but any other way
// of starting a program would pass on every descriptor without the flag.
TEST(MisbehavingTool, SuiteHoldsNoInheritableDescriptorBesideItsStandardStreams) {
  const Sandbox sandbox;
  sandbox.write_tool("grep -H '^flags' /proc/$PPID/fdinfo/* > \"${RECORD%/*}/flags\"");
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}).run();
  ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  // One line a descriptor: "/proc/<pid>/fdinfo/<fd>:flags:\t<octal flags>".
  const std::string listing = testkit::read_file(sandbox.records() / "flags");
  // Where the spawn cannot close what it does not know of, the suite holds
  // what this process holds inheritable too, which is not the suite's doing.
  const std::set<int> inherited = testkit::spawn_closes_inherited_descriptors()
                                      ? std::set<int>{}
                                      : test_support::inheritable_descriptors();
  std::string inheritable;
  std::size_t descriptors = 0;
  for (std::size_t start = 0; start < listing.size(); ++descriptors) {
    const std::size_t end = listing.find('\n', start);
    const std::string line = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    const int fd = std::stoi(line.substr(line.find("fdinfo/") + 7));
    const unsigned long flags = std::stoul(line.substr(line.rfind('\t') + 1), nullptr, 8);
    if (fd > STDERR_FILENO && (flags & O_CLOEXEC) == 0 && !inherited.contains(fd)) {
      inheritable += line + "\n";
    }
  }
  EXPECT_GT(descriptors, 3U) << listing;
  EXPECT_EQ(inheritable, "");
}

// ---------------------------------------------------------------------------
// A tool that floods its output

TEST(MisbehavingTool, FloodEndsTheCaseBeforeItCanEndangerTheMachine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; no memory limit can apply";
#endif
  constexpr std::size_t kAddressSpace = std::size_t{512} << 20;
  const Sandbox sandbox;
  sandbox.write_tool("exec yes");
  const std::string limit = "ulimit -v " + std::to_string(kAddressSpace >> 10) + " && exec \"$@\"";
  const CapturedRun run =
      sandbox.suite({only(STARTUP_CASE)}, {"/bin/sh", "-c", limit, "limited"}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, STARTUP_CASE);
  EXPECT_EQ(verdict.result, "FAILED") << run.out;
  std::smatch captured;
  const std::regex message(std::string(kRunFailed) +
                           "cannot capture the child's standard output beyond ([0-9]+) bytes: "
                           "more than this machine can hold");
  ASSERT_TRUE(std::regex_match(verdict.message, captured, message)) << verdict.message;
  // A small share of the memory limit, yet more than any realistic output.
  const std::size_t bytes = std::stoul(captured[1]);
  EXPECT_GE(bytes, std::size_t{1} << 20);
  EXPECT_LE(bytes, kAddressSpace / 8);
  expect_nothing_left(sandbox, 1);
}

// The suite may capture a thirty-second of the memory it may use: of the
// least of the machine's memory and of its own soft limits. A tool that
// writes exactly that much passes a silent case; one byte more fails it.
struct MemoryLimit {
  const char* name;
  const char* ulimit;  // shell commands that limit the suite
  std::size_t memory;  // what they leave it
};

void PrintTo(const MemoryLimit& limit, std::ostream* out) { *out << limit.name; }

class CaptureLimit : public testing::TestWithParam<MemoryLimit> {};

TEST_P(CaptureLimit, IsAThirtySecondOfTheSuitesMemoryToTheByte) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; no memory limit can apply";
#endif
  const MemoryLimit& limit = GetParam();
  const std::size_t most = limit.memory / 32;
  const std::vector<std::string> limited = {
      "/bin/sh", "-c", std::string(limit.ulimit) + " && exec \"$@\"", "limited"};
  for (const std::size_t bytes : {most, most + 1}) {
    SCOPED_TRACE(bytes);
    const Sandbox sandbox;
    sandbox.write_tool("head -c " + std::to_string(bytes) + " /dev/zero");
    const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}, limited).run();
    const Verdict verdict = verdict_of(run.out, WRAPPER_CASE);
    if (bytes == most) {
      EXPECT_EQ(verdict.result, "OK") << run.err;
    } else {
      EXPECT_EQ(verdict.message, std::string(kRunFailed) +
                                     "cannot capture the child's standard "
                                     "output beyond " +
                                     std::to_string(most) +
                                     " bytes: more than this machine can hold");
    }
    expect_nothing_left(sandbox, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CaptureLimit,
    testing::Values(MemoryLimit{"address_space", "ulimit -v 524288", std::size_t{512} << 20},
                    MemoryLimit{"data_segment", "ulimit -d 393216", std::size_t{384} << 20},
                    MemoryLimit{"soft_limit_below_the_hard_one",
                                "ulimit -S -d 458752 && ulimit -H -d 1048576",
                                std::size_t{448} << 20}),
    [](const testing::TestParamInfo<MemoryLimit>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A tool that leaves its home read-only in part

// Module and package caches make their trees read-only. Root may delete them
// anyway, so the suite runs as an ordinary user.
TEST(MisbehavingTool, HomeMadeReadOnlyInPartIsDeletedAll) {
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  const std::vector<std::string> launcher = sandbox.user_launcher();
  sandbox.write_tool(
      "mkdir -p \"$HOME/cache/module/src\" \"$HOME/locked\"\n"
      "echo x > \"$HOME/cache/module/src/file\"\necho x > \"$HOME/locked/file\"\n"
      "chmod 500 \"$HOME/cache/module/src\" \"$HOME/cache/module\" \"$HOME/cache\"\n"
      "chmod 0 \"$HOME/locked\"\nchmod 500 \"$HOME\"");
  const CapturedRun run = sandbox.suite({}, launcher).run();
  // The tool prints nothing: the start-up case fails, the silent ones pass.
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_EQ(verdict_of(run.out, name).result, name == STARTUP_CASE ? "FAILED" : "OK") << run.out;
  }
  expect_nothing_left(sandbox, 4);
}

// Files made immutable (chattr +i, which takes root) by a tool run as root,
// listed in `records`/immutable; the flag is taken off them all when the
// test ends, however it ends, so that the sandbox can go.
class ImmutableFiles {
 public:
  explicit ImmutableFiles(fs::path list) : list_(std::move(list)) {}
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;
  ~ImmutableFiles() {
    std::istringstream paths(testkit::read_file_or_empty(list_));
    for (std::string path; std::getline(paths, path);) {
      Command("/usr/bin/chattr").arg("-i").arg(path).run();
    }
  }

  const fs::path& list() const noexcept { return list_; }

 private:
  fs::path list_;
};

// Why a file in `dir` cannot be made immutable here, or "".
std::string cannot_make_immutable(const fs::path& dir) {
  if (!fs::exists("/usr/bin/chattr")) return "no chattr(1)";
  const fs::path probe = dir / "immutable-probe";
  testkit::write_file(probe, "");
  const CapturedRun made = Command("/usr/bin/chattr").arg("+i").arg(probe).run();
  Command("/usr/bin/chattr").arg("-i").arg(probe).run();
  fs::remove(probe);
  if (made.status == ExitStatus::exited(0)) return "";
  return "cannot make a file immutable here (needs root and a file system that has the flag): " +
         std::string(made.err.view());
}

// An immutable file stays with the folders that hold it, and everything
// else of the home goes: thirty folders of ordinary files, two of which
// hold one immutable file each.
TEST(MisbehavingTool, HomeWithFilesThatCannotGoIsDeletedAllButThem) {
  const Sandbox sandbox;
  const std::string why_not = cannot_make_immutable(sandbox.tmp());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const ImmutableFiles immutable(sandbox.records() / "immutable");
  sandbox.write_tool(envelope_then(
      "for i in $(seq 30); do mkdir \"$HOME/d$i\" && echo x > \"$HOME/d$i/a\" && "
      "echo x > \"$HOME/d$i/z\" || exit 1; done\n"
      "for i in 7 23; do echo x > \"$HOME/d$i/stuck\" && echo \"$HOME/d$i/stuck\" >> '" +
      immutable.list().native() + "' && chattr +i \"$HOME/d$i/stuck\" || exit 1; done"));
  const CapturedRun run = sandbox.suite({only(STARTUP_CASE)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(left_in_the_homes(sandbox.tmp()), "d23 d23/stuck d7 d7/stuck ");
}

// The lowest descriptor limit that the suite runs at all with: the standard
// streams, the interrupt pipe, and a run's pipes and exit notice while it
// lasts. Deleting a home takes fewer than that.
constexpr const char* kFewestDescriptors = "ulimit -n 13";

// A tree too deep for a walk that keeps a descriptor or a stack frame per
// level, under limits that CI machines have.
struct DeepTreeCase {
  const char* name;
  const char* limit;   // a shell command run before the suite
  int levels_on_disk;  // enough to show the fault where no tmpfs is at hand; 0: none is
};

void PrintTo(const DeepTreeCase& c, std::ostream* os) { *os << c.name; }

constexpr int kLevelsInMemory = 20000;

bool on_tmpfs(const fs::path& path) {
#ifdef __linux__
  struct statfs about {};
  return ::statfs(path.c_str(), &about) == 0 && about.f_type == TMPFS_MAGIC;
#else
  (void)path;
  return false;
#endif
}

// The launcher that runs `launcher` in a mount namespace of its own with a
// tmpfs over the suite's TMPDIR, and reports on standard error what the
// suite left there, which nobody outside the namespace can see.
std::vector<std::string> on_private_tmpfs(const std::vector<std::string>& launcher) {
  constexpr std::string_view kScript =
      "mount -t tmpfs tmpfs \"$TMPDIR\" || exit 125\n\"$@\"\nstatus=$?\n"
      "left=$(ls -A \"$TMPDIR\")\n[ -z \"$left\" ] || echo \"left in TMPDIR: $left\" >&2\n"
      "exit $status";
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare", "--mount", "--propagation",      "private",
      "/bin/sh",          "-c",      std::string(kScript), "private-tmpfs"};
  wrapped.insert(wrapped.end(), launcher.begin(), launcher.end());
  return wrapped;
}

bool can_mount_private_tmpfs(const Sandbox& sandbox) {
  if (!fs::exists("/usr/bin/unshare")) return false;
  return sandbox.suite({"--gtest_list_tests"}, on_private_tmpfs({})).run().status ==
         ExitStatus::exited(0);
}

class HomeDeeperThanTheLimits : public testing::TestWithParam<DeepTreeCase> {};

TEST_P(HomeDeeperThanTheLimits, IsDeletedAll) {
  // Each directory deleted on a disk mounted with online discard takes
  // milliseconds: 20,000 levels take minutes there and a second in memory.
  // The deepest chain goes on a tmpfs of the test's own where it may mount
  // one, else on /dev/shm where that is a tmpfs, else a shallower one on the
  // disk where that still shows the fault.
  const DeepTreeCase& c = GetParam();
  std::optional<Sandbox> sandbox;
  sandbox.emplace();
  bool private_tmpfs = can_mount_private_tmpfs(*sandbox);
  int levels = kLevelsInMemory;
  if (!private_tmpfs) {
    sandbox.reset();
    const test_support::SavedEnv tmpdir("TMPDIR");
    if (on_tmpfs("/dev/shm")) {
      testkit::set_env("TMPDIR", std::string_view("/dev/shm"));
    } else if (c.levels_on_disk == 0) {
      GTEST_SKIP() << "no tmpfs to build " << kLevelsInMemory
                   << " levels on in seconds: no mount namespace of the test's own (that needs "
                      "root, and a root directory that is a mount point, which a chroot's is "
                      "not), and /dev/shm is not a tmpfs";
    } else {
      levels = c.levels_on_disk;
    }
    sandbox.emplace();
  }
  sandbox->write_tool(envelope_then("perl -e 'chdir $ENV{HOME} or die; for (1.." +
                                    std::to_string(levels) +
                                    ") { mkdir \"d\" or die; chdir \"d\" or die }'"));
  std::vector<std::string> launcher = sandbox->reporting_survivors(c.limit);
  if (private_tmpfs) launcher = on_private_tmpfs(launcher);
  const CapturedRun run = sandbox->suite({only(STARTUP_CASE)}, launcher).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(test_support::without_the_notice_of_no_reaper(run.err).find("left"), std::string::npos)
      << run.err;
  expect_nothing_left(*sandbox, 1);
}

// A walk that keeps a descriptor a level fails past 64 levels; one that keeps
// a frame a level needs thousands under 1 MiB of stack.
INSTANTIATE_TEST_SUITE_P(
    Table, HomeDeeperThanTheLimits,
    testing::Values(DeepTreeCase{"few_descriptors", "ulimit -n 64", 300},
                    DeepTreeCase{"fewest_descriptors", kFewestDescriptors, 300},
                    DeepTreeCase{"small_stack", "ulimit -s 1024", 0}),
    [](const testing::TestParamInfo<DeepTreeCase>& info) { return std::string(info.param.name); });

// With no descriptor to spare, every case still passes and every home goes,
// the live record's too.
TEST(MisbehavingTool, EveryCasePassesWithTheFewestDescriptorsAndLeavesNothing) {
  const Sandbox sandbox;
  Command suite = sandbox.suite(
      {}, {"/bin/sh", "-c", std::string(kFewestDescriptors) + " && exec \"$@\"", "fewest"});
  suite.env("ZARN_BIN", kZarn);
  const CapturedRun run = suite.run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_EQ(verdict_of(run.out, name).result, "OK") << name << "\n" << run.out;
  }
  EXPECT_EQ(sandbox.leftovers(), "");
}

// A home that cannot be deleted leaves the case's outcome as it is: the
// verdict is on the tool, not on the clean-up. This tool takes away every
// descriptor that the suite does not hold between runs (the standard streams
// and its interrupt pipe; a run polls no more than five), so that the suite
// cannot even open the directory that holds the home.
TEST(MisbehavingTool, HomeThatCannotBeDeletedLeavesTheOutcomeAsItIs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit(1) to lower the suite's limit";
  const Sandbox sandbox;
  sandbox.write_tool("mkdir -p \"$HOME/a/b\"\nprlimit --pid $PPID --nofile=5");
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, WRAPPER_CASE).result, "OK") << run.out;
  // The home stays; the sandbox goes with the test.
  EXPECT_NE(sandbox.leftovers(), "");
}

// A TMPDIR that the suite may write and enter but not list (mode 0333), as an
// ordinary user meets it: deleting a home takes no listing of the directory
// that holds it.
TEST(MisbehavingTool, TmpdirThatCannotBeListedKeepsNoHome) {
  if (!testkit::detail::looks_in_unreadable_directories()) {
    GTEST_SKIP() << "this build opens the directory that holds a home for reading";
  }
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  const std::vector<std::string> launcher = sandbox.user_launcher();
  sandbox.write_tool("mkdir -p \"$HOME/cache/a\" && echo x > \"$HOME/cache/a/file\"");
  fs::permissions(sandbox.tmp(), fs::perms(0333));
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}, launcher).run();
  fs::permissions(sandbox.tmp(), fs::perms(0700));
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, WRAPPER_CASE).result, "OK") << run.out;
  expect_nothing_left(sandbox, 1);
}

// A tool run as root may mount a directory of the machine into its home. The
// deletion of the home must stop at the mount point: what lies under it is
// not the home's. A bind mount of the same file system has the same device,
// so only the mount id tells it apart: from statx() (Linux 5.8), else from a
// file handle, else from /proc/self/fdinfo; where none gives it, nothing of
// the home is entered. Each row takes the sources above it away from the
// suite.
struct MountIdCase {
  const char* name;
  const char* takes;  // kernel features taken away (kernel_feature_shim.cpp)
  const char* left;   // what stays of the home, sorted
};

void PrintTo(const MountIdCase& c, std::ostream* os) { *os << c.name; }

// Why the mount id cannot be had here the way `c` has the suite learn it,
// or "" when it can.
std::string missing_mount_id_source(const MountIdCase& c, const fs::path& dir) {
#ifndef __linux__
  (void)c;
  (void)dir;
  return "no mount ids on this system";
#else
  const std::string_view takes = c.takes;
  if (takes.empty()) {
    struct statx info {};
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
      return "statx() gives no mount id (Linux before 5.8)";
    }
  } else if (takes == "statx_mount_id") {
    union {
      struct file_handle handle;
      char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } buffer{};
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(AT_FDCWD, dir.c_str(), &buffer.handle, &mount, 0) != 0) {
      return std::string("the file system gives no file handles: ") + std::strerror(errno);
    }
  } else if (takes == "statx_mount_id,file_handles") {
    if (testkit::read_file_or_empty("/proc/self/fdinfo/0").find("mnt_id:") == std::string::npos) {
      return "/proc/self/fdinfo names no mount (Linux before 3.15, or no /proc)";
    }
  }
  return "";
#endif
}

class MountInsideTheHome : public testing::TestWithParam<MountIdCase> {};

// The suite and the tool run in a mount namespace of their own, so the mount
// is gone with them and touches nothing else.
TEST_P(MountInsideTheHome, IsLeftAloneWithWhatLiesUnderIt) {
  const MountIdCase& c = GetParam();
  if (!testkit::detail::tells_bind_mounts_apart()) {
    GTEST_SKIP() << "mounts are told apart here by their device alone";
  }
  const CapturedRun premise = Command("/usr/bin/unshare").arg("--mount").arg("true").run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "cannot make a mount namespace (needs root): " << premise.err;
  }
  const Sandbox sandbox;
  const std::string missing = missing_mount_id_source(c, sandbox.tmp());
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::write_file(sandbox.outside() / "precious", "mine");
  sandbox.write_tool(
      envelope_then("mkdir \"$HOME/cache\" && echo x > \"$HOME/file\" && "
                    "mount --bind '" +
                    sandbox.outside().native() + "' \"$HOME/cache\""));
  const CapturedRun run =
      sandbox
          .suite({only(STARTUP_CASE)},
                 without_features({"/usr/bin/unshare", "--mount", "--propagation", "private"},
                                  c.takes))
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(testkit::read_file_or_empty(sandbox.outside() / "precious"), "mine");
  EXPECT_EQ(left_in_the_homes(sandbox.tmp()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MountInsideTheHome,
    testing::Values(
        // The home stays as far as the mount point kept it: the mount point alone.
        MountIdCase{"statx_mount_id", "", "cache "},
        MountIdCase{"file_handle_mount_id", "statx_mount_id", "cache "},
        MountIdCase{"fdinfo_mount_id", "statx_mount_id,file_handles", "cache "},
        MountIdCase{"no_mount_id", "statx_mount_id,file_handles,fdinfo", "cache file "}),
    [](const testing::TestParamInfo<MountIdCase>& info) { return std::string(info.param.name); });

// A tool in the suite's session could open the suite's terminal and make its
// own group the foreground one, and the user's Ctrl-C would then reach the
// tool instead of the suite. The tool prints the envelope only if it cannot.
TEST(MisbehavingTool, ToolCannotTakeTheSuitesTerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the suite a terminal";
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to play the tool that takes it";
  const CapturedRun premise = Command("/usr/bin/script")
                                  .arg("--quiet")
                                  .arg("--return")
                                  .arg("--command")
                                  .arg("/usr/bin/perl -MPOSIX -e 1")
                                  .arg("/dev/null")
                                  .run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "script(1) cannot run perl on a terminal here: " << premise.out << premise.err;
  }
  const Sandbox sandbox;
  sandbox.write_tool(
      "perl -MPOSIX -e '$SIG{TTOU} = \"IGNORE\"; open(my $tty, \"<\", \"/dev/tty\") or exit 1; "
      "exit(POSIX::tcsetpgrp(fileno($tty), getpgrp()) ? 0 : 1)' 2>/dev/null && exit 0\n" +
      envelope_then(""));
  // script(1) takes one shell command line.
  const std::string suite = "'" + std::string(kSuite) + "' '" + only(STARTUP_CASE) + "'";
  const CapturedRun run = sandbox
                              .with_suite_environment(Command("/usr/bin/script")
                                                          .arg("--quiet")
                                                          .arg("--return")
                                                          .arg("--command")
                                                          .arg(suite)
                                                          .arg("/dev/null"))
                              .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  expect_nothing_left(sandbox, 1);
}

// ---------------------------------------------------------------------------
// An output that cannot be read

struct ReadErrorCase {
  const char* name;
  const char* tool;
  const char* message;
};

class UnreadableOutput : public testing::TestWithParam<ReadErrorCase> {};

// A stream that could not be read whole must fail the case: taken for empty,
// it would let a silent case pass whatever the tool printed.
TEST_P(UnreadableOutput, FailsTheCaseNamingTheStream) {
  const ReadErrorCase& c = GetParam();
  const Sandbox sandbox;
  sandbox.write_tool(c.tool);
  const CapturedRun run = preloaded(sandbox.suite({only(WRAPPER_CASE)}), kReadEioShim).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, WRAPPER_CASE);
  EXPECT_EQ(verdict.result, "FAILED") << run.out;
  EXPECT_EQ(verdict.message, std::string(kRunFailed) + c.message);
  expect_nothing_left(sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableOutput,
    testing::Values(ReadErrorCase{"standard_output",
                                  "printf '%s\\n' '<lumo-live-auto-pick><read-fails-here>'",
                                  "cannot read the child's standard output: Input/output error"},
                    ReadErrorCase{"standard_error", "printf 'auto-pick <read-fails-here>\\n' >&2",
                                  "cannot read the child's standard error: Input/output error"}),
    [](const testing::TestParamInfo<ReadErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
