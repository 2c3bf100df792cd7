// Signals to the suite while a case runs, while it writes its console or its
// report, and signals it was started with ignored.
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

#include "testkit/system/unique_fd_posix.hpp"
#include "tests/support/misbehaving_tool.hpp"

namespace {

using namespace misbehaving_tool;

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
  Command suite =
      preloaded(sandbox.suite({only(WRAPPER_CASE), "--gtest_output=json:" + report.native()}),
                kSignalOnWriteShim);
  suite.env("SIGNAL_ON_WRITE_SUFFIX", ".tmp").env("SIGNAL_ON_WRITE_SIGNAL", std::to_string(signal));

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

}  // namespace
