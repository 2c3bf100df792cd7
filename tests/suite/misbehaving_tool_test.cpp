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
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/spawn.hpp"
#include "testkit/process/internal/strays.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/console_block.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/named_rows.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using testkit::CapturedRun;
using testkit::Command;
using testkit::ExitStatus;

using test_support::build_paths::kAsUnprivilegedUser;
using test_support::build_paths::kReadEioShim;
using test_support::build_paths::kSuite;
using test_support::build_paths::kZarn;

constexpr std::string_view kSuiteName = "auto_pick_integration";
constexpr std::string_view kStartupCase = "emits_auto_pick_on_clean_startup";
constexpr std::string_view kVelmorCase = "rejects_velmor_wrapper_agent_type";
const std::vector<std::string_view> kAllCases = {
    "coexists_with_skyloom_reorientation_on_clear", kStartupCase,
    "rejects_silently_when_handoff_child", kVelmorCase};

constexpr std::string_view kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<lumo-live-auto-pick>pick</lumo-live-auto-pick>"}})";
constexpr std::string_view kRunFailed = "failed to run zarn plugin-session-start: ";

// A tool's script that prints a correct envelope and then runs `rest`.
std::string envelope_then(std::string_view rest) {
  return "printf '%s\\n' '" + std::string(kEnvelope) + "'\n" + std::string(rest);
}

std::string only(std::string_view name) {
  return "--gtest_filter=" + std::string(kSuiteName) + "." + std::string(name);
}

// What the suite's console says of one case: "OK" or "FAILED", or empty
// when the case never ended, and the failure's message.
struct Verdict {
  std::string result;
  std::string message;
};

Verdict verdict_of(std::string_view console, std::string_view name) {
  const std::optional<test_support::ConsoleBlock> block =
      test_support::console_block(console, std::string(kSuiteName) + "." + std::string(name));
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
    if (!launcher.empty()) command.arg(suite_.native());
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

  // Makes the sandbox usable by `user`: it may pass through the root, and
  // owns the suite's TMPDIR and the records.
  void hand_over_to(const test_support::User& user) const {
    test_support::hand_over(root_.path(), {tmp(), records()}, user);
  }

  // Runs a copy of the suite kept in the sandbox, for a user that the build
  // tree may keep out (a clone in a folder of mode 0700).
  void use_a_copy_of_the_suite() {
    suite_ = root_.path() / "suite";
    fs::copy_file(kSuite, suite_);
  }

 private:
  testkit::TempDir root_ = testkit::TempDir::create();
  fs::path suite_ = kSuite;
};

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
  for (const std::string_view name : kAllCases) {
    EXPECT_NE(verdict_of(run.out, name).result, "") << name << "\n" << run.out;
  }
  const Verdict startup = verdict_of(run.out, kStartupCase);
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
  const CapturedRun run = sandbox.suite({only(kStartupCase)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, kStartupCase);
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
  if (!testkit::StrayReaper::sweeps()) GTEST_SKIP() << "this build has no way to sweep leftovers";
  const StrayCase& c = GetParam();
  const Sandbox sandbox;
  sandbox.write_tool(c.tool);
  const CapturedRun run = sandbox.suite({only(kStartupCase)}, sandbox.reporting_survivors()).run();
  EXPECT_EQ(run.err.view().find("left running"), std::string_view::npos) << run.err;
  const Verdict verdict = verdict_of(run.out, kStartupCase);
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
          .suite({only(kStartupCase)}, {"/bin/sh", "-c", "ulimit -c 0 && exec \"$@\"", "no-core"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::signaled(signal)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, kStartupCase).result, "");
  expect_nothing_left(sandbox, pids);
}

TEST_P(InterruptedSuite, LeavesNothingAndEndsByTheSignal) {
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
// SIGTERM's, never an end that leaves the home and the helper behind.
struct AnySignal {
  std::string name;
  int signal;
};

void PrintTo(const AnySignal& c, std::ostream* os) { *os << c.name; }

class SignalledSuite : public testing::TestWithParam<AnySignal> {};

TEST_P(SignalledSuite, LeavesNothingAndEndsByTheSignal) {
  const int signal = GetParam().signal;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) {
    GTEST_SKIP() << "the sanitizer's own handler takes this signal and reports it";
  }
#endif
  expect_interrupted_cleanly(
      "sleep 987 &\necho $! >> \"$RECORD\"\nkill -" + std::to_string(signal) + " $PPID\nwait",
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
          .suite({only(kVelmorCase)},
                 {"/bin/bash", "-c", "trap '' " + signal + "; exec \"$@\"", "ignoring"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, kVelmorCase).result, "OK") << run.out;
  expect_nothing_left(sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuiteStartedWithASignalIgnored,
    testing::Values(AnySignal{"sigterm", SIGTERM}, AnySignal{"sigusr1", SIGUSR1},
                    AnySignal{"sigalrm", SIGALRM}, AnySignal{"sigusr2", SIGUSR2}),
    [](const testing::TestParamInfo<AnySignal>& info) { return info.param.name; });

// Every descriptor that the suite holds while a case runs is close-on-exec:
// the testkit's spawn passes on only the three it names, but any other way
// of starting a program would pass on every descriptor without the flag.
TEST(MisbehavingTool, SuiteHoldsNoInheritableDescriptorBesideItsStandardStreams) {
  const Sandbox sandbox;
  sandbox.write_tool("grep -H '^flags' /proc/$PPID/fdinfo/* > \"${RECORD%/*}/flags\"");
  const CapturedRun run = sandbox.suite({only(kVelmorCase)}).run();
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
      sandbox.suite({only(kStartupCase)}, {"/bin/sh", "-c", limit, "limited"}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, kStartupCase);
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
    const CapturedRun run = sandbox.suite({only(kVelmorCase)}, limited).run();
    const Verdict verdict = verdict_of(run.out, kVelmorCase);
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
  const Sandbox sandbox;
  std::vector<std::string> launcher;
  if (test_support::privileged()) {
    const std::optional<test_support::User> nobody = test_support::unprivileged_user();
    if (!nobody) GTEST_SKIP() << "running as root, with no user \"nobody\" to become";
    sandbox.hand_over_to(*nobody);
    launcher = {kAsUnprivilegedUser};
  }
  sandbox.write_tool(
      "mkdir -p \"$HOME/cache/module/src\" \"$HOME/locked\"\n"
      "echo x > \"$HOME/cache/module/src/file\"\necho x > \"$HOME/locked/file\"\n"
      "chmod 500 \"$HOME/cache/module/src\" \"$HOME/cache/module\" \"$HOME/cache\"\n"
      "chmod 0 \"$HOME/locked\"\nchmod 500 \"$HOME\"");
  const CapturedRun run = sandbox.suite({}, launcher).run();
  // The tool prints nothing: the start-up case fails, the silent ones pass.
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  for (const std::string_view name : kAllCases) {
    EXPECT_EQ(verdict_of(run.out, name).result, name == kStartupCase ? "FAILED" : "OK") << run.out;
  }
  expect_nothing_left(sandbox, 4);
}

// The lowest descriptor limit that the suite runs at all with: the standard
// streams, the interrupt pipe, and a run's pipes and exit notice while it
// lasts. Deleting a home takes fewer than that.
constexpr const char* kFewestDescriptors = "ulimit -n 13";

// A tree too deep for a walk that keeps a descriptor or a stack frame per
// level, under limits that CI machines have.
struct DeepTreeCase {
  const char* name;
  const char* limit;  // a shell command run before the suite
};

void PrintTo(const DeepTreeCase& c, std::ostream* os) { *os << c.name; }

class HomeDeeperThanTheLimits : public testing::TestWithParam<DeepTreeCase> {};

TEST_P(HomeDeeperThanTheLimits, IsDeletedAll) {
  // Each directory deleted on a disk mounted with online discard takes
  // milliseconds; a memory-backed file system keeps the test to a second.
  std::optional<Sandbox> sandbox;
  {
    const test_support::SavedEnv tmpdir("TMPDIR");
    if (fs::is_directory("/dev/shm")) testkit::set_env("TMPDIR", std::string_view("/dev/shm"));
    sandbox.emplace();
  }
  sandbox->write_tool(envelope_then(
      "perl -e 'chdir $ENV{HOME} or die; for (1..20000) { mkdir \"d\" or die; chdir \"d\" or "
      "die }'"));
  const CapturedRun run =
      sandbox->suite({only(kStartupCase)}, sandbox->reporting_survivors(GetParam().limit)).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, kStartupCase).result, "OK") << run.out;
  expect_nothing_left(*sandbox, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, HomeDeeperThanTheLimits,
                         testing::Values(DeepTreeCase{"few_descriptors", "ulimit -n 64"},
                                         DeepTreeCase{"fewest_descriptors", kFewestDescriptors},
                                         DeepTreeCase{"small_stack", "ulimit -s 1024"}),
                         [](const testing::TestParamInfo<DeepTreeCase>& info) {
                           return std::string(info.param.name);
                         });

// With no descriptor to spare, every case still passes and every home goes,
// the live record's too.
TEST(MisbehavingTool, EveryCasePassesWithTheFewestDescriptorsAndLeavesNothing) {
  const Sandbox sandbox;
  Command suite = sandbox.suite(
      {}, {"/bin/sh", "-c", std::string(kFewestDescriptors) + " && exec \"$@\"", "fewest"});
  suite.env("ZARN_BIN", kZarn);
  const CapturedRun run = suite.run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  for (const std::string_view name : kAllCases) {
    EXPECT_EQ(verdict_of(run.out, name).result, "OK") << name << "\n" << run.out;
  }
  EXPECT_EQ(sandbox.leftovers(), "");
}

// A home that cannot be deleted fails the case, never passes unnoticed: this
// tool takes away every descriptor that the suite does not hold between runs
// (the standard streams and its interrupt pipe; a run polls no more than
// five), so that the suite cannot even open the directory that holds the
// home.
TEST(MisbehavingTool, HomeThatCannotBeDeletedFailsTheCaseThatWouldPass) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit(1) to lower the suite's limit";
  const Sandbox sandbox;
  sandbox.write_tool("mkdir -p \"$HOME/a/b\"\nprlimit --pid $PPID --nofile=5");
  const CapturedRun run = sandbox.suite({only(kVelmorCase)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, kVelmorCase);
  EXPECT_EQ(verdict.result, "FAILED") << run.out;
  const std::string tmp = sandbox.tmp().native();
  EXPECT_THAT(verdict.message,
              testing::MatchesRegex("test clean-up failed: cannot open " + tmp + " to delete " +
                                    tmp + "/\\.tmp[A-Za-z0-9]{6}: Too many open files"));
  // The home stays, as the failure says; the sandbox goes with the test.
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
  std::vector<std::string> launcher;
  if (test_support::privileged()) {
    const std::optional<test_support::User> nobody = test_support::unprivileged_user();
    if (!nobody) GTEST_SKIP() << "running as root, with no user \"nobody\" to become";
    sandbox.hand_over_to(*nobody);
    sandbox.use_a_copy_of_the_suite();
    launcher = {kAsUnprivilegedUser};
    const CapturedRun reachable = sandbox.suite({"--gtest_list_tests"}, launcher).run();
    if (reachable.status != ExitStatus::exited(0)) {
      GTEST_SKIP() << "user \"nobody\" cannot reach the sandbox: " << reachable.err;
    }
  }
  sandbox.write_tool("mkdir -p \"$HOME/cache/a\" && echo x > \"$HOME/cache/a/file\"");
  fs::permissions(sandbox.tmp(), fs::perms(0333));
  const CapturedRun run = sandbox.suite({only(kVelmorCase)}, launcher).run();
  fs::permissions(sandbox.tmp(), fs::perms(0700));
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, kVelmorCase).result, "OK") << run.out;
  expect_nothing_left(sandbox, 1);
}

// A tool run as root may mount a directory of the machine into its home. The
// deletion of the home must stop at the mount point: what lies under it is
// not the home's. The suite and the tool run in a mount namespace of their
// own, so the mount is gone with them and touches nothing else.
TEST(MisbehavingTool, MountInsideTheHomeIsLeftAloneWithWhatLiesUnderIt) {
  if (!testkit::detail::tells_bind_mounts_apart()) {
    GTEST_SKIP() << "this build tells mounts apart by their device alone";
  }
  const CapturedRun premise = Command("/usr/bin/unshare").arg("--mount").arg("true").run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "cannot make a mount namespace (needs root): " << premise.err;
  }
  const Sandbox sandbox;
  testkit::write_file(sandbox.outside() / "precious", "mine");
  sandbox.write_tool(
      envelope_then("mkdir \"$HOME/cache\" && echo x > \"$HOME/file\" && "
                    "mount --bind '" +
                    sandbox.outside().native() + "' \"$HOME/cache\""));
  const CapturedRun run =
      sandbox
          .suite({only(kStartupCase)}, {"/usr/bin/unshare", "--mount", "--propagation", "private"})
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, kStartupCase).result, "OK") << run.out;
  EXPECT_EQ(testkit::read_file(sandbox.outside() / "precious"), "mine");
  // The home stays as far as the mount point kept it: the mount point alone.
  std::string left;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.tmp())) {
    left += fs::relative(entry.path(), sandbox.tmp()).filename().native() + " ";
  }
  EXPECT_EQ(left.substr(left.find(' ') + 1), "cache ");
}

// A tool in the suite's session could open the suite's terminal and make its
// own group the foreground one, and the user's Ctrl-C would then reach the
// tool instead of the suite. The tool prints the envelope only if it cannot.
TEST(MisbehavingTool, ToolCannotTakeTheSuitesTerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the suite a terminal";
  const Sandbox sandbox;
  sandbox.write_tool(
      "perl -MPOSIX -e '$SIG{TTOU} = \"IGNORE\"; open(my $tty, \"<\", \"/dev/tty\") or exit 1; "
      "exit(POSIX::tcsetpgrp(fileno($tty), getpgrp()) ? 0 : 1)' 2>/dev/null && exit 0\n" +
      envelope_then(""));
  // script(1) takes one shell command line.
  const std::string suite = "'" + std::string(kSuite) + "' '" + only(kStartupCase) + "'";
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
  Command suite = sandbox.suite({only(kVelmorCase)});
  suite.env("LD_PRELOAD", kReadEioShim);
  // ASan wants to be loaded first; the shim only wraps read().
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  suite.env("ASAN_OPTIONS",
            std::string(asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0");
  const CapturedRun run = suite.run();
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, kVelmorCase);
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
