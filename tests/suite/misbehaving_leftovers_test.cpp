// A tool that leaves processes behind: nothing of its run outlives the suite.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "tests/support/misbehaving_tool.hpp"

namespace {

using namespace misbehaving_tool;

// ---------------------------------------------------------------------------
// A tool that signals its process group

// `kill 0` in an exit trap is a common idiom for taking background jobs down.
// It must take down the tool alone, never the suite that judges it.
TEST(MisbehavingTool, SignallingItsProcessGroupReachesOnlyTheTool) {
  const Sandbox sandbox;
  sandbox.write_tool("trap 'kill 0' EXIT\nsleep 987 &\necho $! >> \"$RECORD\"\nexit 0");
  const CapturedRun run = sandbox.suite({}).run();
  // The tool dies by its own SIGTERM, and every case judges that as it sees
  // fit; what counts is that the suite lives to judge them all.
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_NE(verdict_of(run.out, name).result, "") << name << "\n" << run.out;
  }
  const Verdict startup = verdict_of(run.out, STARTUP_CASE);
  EXPECT_EQ(startup.result, "FAILED");
  EXPECT_NE(startup.message.find("status=ExitStatus(signal=15 SIGTERM)"), std::string::npos)
      << startup.message;
  expect_nothing_left(sandbox, 2 * std::size(CASE_NAMES));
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

}  // namespace
