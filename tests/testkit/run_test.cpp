// Running a child with captured streams, against /bin/sh.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/command_platform.hpp"
#include "testkit/process/internal/spawn_posix.hpp"
#include "testkit/process/internal/strays_posix.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_fd_posix.hpp"
#include "tests/support/named_rows.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/shell_child.hpp"
#include "tests/support/system_probes.hpp"

extern char** environ;

namespace testkit {
namespace {

namespace fs = std::filesystem;
using test_support::ends_soon;
using test_support::inheritable_descriptors;
using test_support::kill_if_running;
using test_support::kShellLeftTheGroup;
using test_support::pids_in;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using test_support::process_ended;
using test_support::shell;

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Exit status and the two output streams

struct EndCase {
  const char* name;
  const char* script;
  ExitStatus status;
  const char* diagnostic;
  const char* out;
  const char* err;
};

class RunEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(RunEndTest, CapturesHowTheChildEndedAndBothStreamsSeparately) {
  const EndCase& c = GetParam();
  const CapturedRun run = shell(c.script).run();
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.status.success(), c.status == ExitStatus::exited(0));
  EXPECT_EQ(to_string(run.status), c.diagnostic);
  EXPECT_EQ(run.out.view(), c.out);
  EXPECT_EQ(run.err.view(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEndTest,
    testing::Values(EndCase{"success", "printf out; printf err >&2", ExitStatus::exited(0),
                            "ExitStatus(code=0)", "out", "err"},
                    EndCase{"code_7", "printf out; printf err >&2; exit 7", ExitStatus::exited(7),
                            "ExitStatus(code=7)", "out", "err"},
                    EndCase{"code_255_in_decimal", "exit 255", ExitStatus::exited(255),
                            "ExitStatus(code=255)", "", ""},
                    EndCase{"death_by_signal_is_never_success", "printf half; kill -KILL $$",
                            ExitStatus::signaled(SIGKILL), "ExitStatus(signal=9 SIGKILL)", "half",
                            ""},
                    // Outputs at their end early do not end the wait for the child.
                    EndCase{"outputs_closed_long_before_exit",
                            "printf early; exec >&- 2>&-; sleep 0.2; exit 3", ExitStatus::exited(3),
                            "ExitStatus(code=3)", "early", ""}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Standard input

std::string numbered_lines(std::size_t at_least) {
  std::string lines;
  for (int i = 0; lines.size() < at_least; ++i) lines += std::to_string(i) + "\n";
  return lines;
}

// The input is made by the case that runs it: the table is built in every
// process of the test program, and a big input made there would be made again
// for each of its tests.
struct InputCase {
  const char* name;
  std::optional<std::string> (*input)();
};

class RunInputTest : public testing::TestWithParam<InputCase> {};

// cat echoes its input while the run still writes it, so a run that writes
// all of the input before reading stalls on the big ones.
TEST_P(RunInputTest, ChildReceivesExactlyTheInputThenItsEnd) {
  const std::optional<std::string> input = GetParam().input();
  Command cat("/bin/cat");
  if (input) cat.input(std::string_view(*input));
  const CapturedRun run = cat.run();
  EXPECT_TRUE(run.status.success());
  const std::string_view expected = input ? std::string_view(*input) : "";
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunInputTest,
    testing::Values(InputCase{"none", [] { return std::optional<std::string>(); }},
                    InputCase{"empty", [] { return std::optional<std::string>(std::string()); }},
                    InputCase{"every_awkward_byte",
                              [] {
                                return std::optional<std::string>(
                                    std::string("line\r\n\0\xff tail", 13));
                              }},
                    InputCase{"four_mebibytes",
                              [] { return std::optional<std::string>(numbered_lines(4 << 20)); }}),
    [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST(RunTest, ChildThatExitsWithoutReadingMegabyteOfInputIsNoError) {
  std::string input(1 << 20, 'x');
  const CapturedRun run = shell("printf gone; exit 3").input(std::move(input)).run();
  EXPECT_EQ(run.status, ExitStatus::exited(3));
  EXPECT_EQ(run.out.view(), "gone");
  // The broken pipe must neither kill this process nor stay pending for it.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunTest, CapturesSixteenMebibytesOnEachStreamWrittenAtOnce) {
  constexpr std::size_t kSize = 16 << 20;
  // Both writers run at the same time, and the child echoes its input back, so
  // a run that drains one stream at a time, or writes all input before
  // reading, stalls.
  const std::string script =
      "(yes 0123456789abcde | head -c 16777216) & "
      "(yes ERROR-ERROR-ERR | head -c 16777216 >&2) & "
      "wait";
  const CapturedRun run = shell(script).input(std::string(kSize, 'i')).run();
  ASSERT_TRUE(run.status.success());
  ASSERT_EQ(run.out.size(), kSize);
  ASSERT_EQ(run.err.size(), kSize);
  for (std::size_t i = 0; i < kSize; i += 16) {
    ASSERT_EQ(std::string_view(run.out).substr(i, 16), "0123456789abcde\n") << "at " << i;
    ASSERT_EQ(std::string_view(run.err).substr(i, 16), "ERROR-ERROR-ERR\n") << "at " << i;
  }
}

// ---------------------------------------------------------------------------
// Starting the child

TEST(RunTest, ProgramThatCannotBeExecutedIsAnErrorOfTheRun) {
  if (const std::string why = test_support::why_failed_starts_are_exit_statuses(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const TempDir dir = TempDir::create();
  const fs::path not_executable = dir.path() / "zarn";
  write_file(not_executable, "#!/bin/sh\necho hi\n");
  ::chmod(not_executable.c_str(), 0644);
  try {
    (void)Command(not_executable).run();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
    EXPECT_NE(std::string(error.what()).find(not_executable.native()), std::string::npos)
        << error.what();
  }
  EXPECT_THROW((void)Command(dir.path() / "missing").run(), std::system_error);
}

TEST(RunTest, EnvironmentOverridesLastOperationWins) {
  set_env("RUN_TEST_INHERITED", "kept");
  set_env("RUN_TEST_REMOVED_THEN_SET", "old");
  set_env("RUN_TEST_SET_THEN_REMOVED", "old");
  Command command = shell(
      "printf '%s|%s|%s|%s' \"${RUN_TEST_INHERITED-absent}\" "
      "\"${RUN_TEST_REMOVED_THEN_SET-absent}\" "
      "\"${RUN_TEST_SET_THEN_REMOVED-absent}\" \"${RUN_TEST_NEW-absent}\"");
  command.env_remove("RUN_TEST_REMOVED_THEN_SET").env("RUN_TEST_REMOVED_THEN_SET", "new");
  command.env("RUN_TEST_SET_THEN_REMOVED", "new").env_remove("RUN_TEST_SET_THEN_REMOVED");
  command.env("RUN_TEST_NEW", "first").env("RUN_TEST_NEW", "second");
  EXPECT_EQ(command.run().out.view(), "kept|new|absent|second");
  // The caller's own environment is left as it was.
  EXPECT_EQ(get_env("RUN_TEST_REMOVED_THEN_SET").bytes, "old");
  EXPECT_EQ(get_env("RUN_TEST_SET_THEN_REMOVED").bytes, "old");
  EXPECT_EQ(get_env("RUN_TEST_NEW").kind, EnvValue::Kind::absent);
  remove_env("RUN_TEST_INHERITED");
  remove_env("RUN_TEST_REMOVED_THEN_SET");
  remove_env("RUN_TEST_SET_THEN_REMOVED");
}

TEST(RunTest, ChildInheritsNoOtherDescriptor) {
  if (!detail::spawn_closes_inherited_descriptors()) {
    GTEST_SKIP() << "this system cannot close what the spawn does not know of (no closefrom); "
                    "ChildInheritsNoDescriptorOfTheTestkit tests what it keeps from the child";
  }
  // A descriptor opened without close-on-exec, as a careless library might.
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd stray(::fcntl(null.get(), F_DUPFD, 100));
  ASSERT_TRUE(stray.is_open());
  // ls holds one descriptor of its own, 3, for the directory it lists.
  const CapturedRun run = Command("/bin/ls").arg("/proc/self/fd").run();
  EXPECT_EQ(run.out.view(), "0\n1\n2\n3\n") << run.err;
}

// Where the spawn cannot close everything, every descriptor the testkit holds
// during a run (the run's pipes, the interrupts' wake pipe) must be
// close-on-exec: the child has its standard streams, what this process holds
// inheritable anyway, and the directory that ls opens for itself.
TEST(RunTest, ChildInheritsNoDescriptorOfTheTestkit) {
  std::set<int> expected{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  if (!detail::spawn_closes_inherited_descriptors()) expected.merge(inheritable_descriptors());
  int listing = STDERR_FILENO + 1;
  while (expected.contains(listing)) ++listing;
  expected.insert(listing);

  const CapturedRun run = Command("/bin/ls").arg("/proc/self/fd").run();
  std::set<int> seen;
  for (const pid_t fd : pids_in(run.out.view().substr(0, run.out.size() - 1))) seen.insert(fd);
  EXPECT_EQ(seen, expected) << run.out << run.err;
}

TEST(RunTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

  const CapturedRun run =
      Command("/bin/grep").arg("-E").arg("^Sig(Blk|Ign)").arg("/proc/self/status").run();

  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // glibc's posix_spawn leaves its two internal real-time signals (32 and 33,
  // which no program can set or catch through the public API) ignored in the
  // child; every other signal must be at its default and unblocked. Emulated
  // by qemu's user mode, which numbers this program's real-time signals two
  // below the kernel's, they reach the child as 34 and 35.
  const std::string internal =
      test_support::why_emulated().empty() ? "0000000180000000" : "0000000600000000";
  EXPECT_THAT(run.out.view(),
              testing::MatchesRegex("SigBlk:\t0000000000000000\nSigIgn:\t(0000000000000000|" +
                                    internal + ")\n"));
}

// ---------------------------------------------------------------------------
// The child's process group

TEST(RunTest, ChildLeadsASessionAndProcessGroupOfItsOwn) {
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and the
  // session; the shell's name, sh, holds no blank that would shift the fields.
  const CapturedRun run = shell("set -- $(cat /proc/$$/stat); echo $1 $5 $6").run();
  const std::vector<pid_t> ids = pids_in(run.out.view().substr(0, run.out.view().find(' ')));
  ASSERT_EQ(ids.size(), 1U) << run.out;
  const std::string id = std::to_string(ids[0]);
  EXPECT_EQ(run.out.view(), id + " " + id + " " + id + "\n");
  EXPECT_NE(ids[0], ::getpgrp());
  EXPECT_NE(ids[0], ::getsid(0));
}

TEST(RunTest, WhatTheChildLeavesInItsGroupIsKilledWhenTheRunEnds) {
  // Two stragglers that hold none of the child's pipes, so the run ends as
  // soon as the child has exited; one of them blocks the signals it may.
  const CapturedRun run = shell(
                              "sleep 987 </dev/null >/dev/null 2>&1 & echo $!; "
                              "(trap '' INT TERM HUP; exec sleep 987) </dev/null >/dev/null 2>&1 & "
                              "echo $!")
                              .run();
  ASSERT_TRUE(run.status.success()) << run.err;
  const std::vector<pid_t> stragglers = pids_in(run.out.view().substr(0, run.out.size() - 1));
  ASSERT_EQ(stragglers.size(), 2U) << run.out;
  for (const pid_t pid : stragglers) {
    EXPECT_TRUE(ends_soon(pid)) << "pid " << pid << " still runs";
    kill_if_running(pid, "sleep");
  }
}

// ---------------------------------------------------------------------------
// What the child leaves outside its process group

bool runs(pid_t pid) { return ::kill(pid, 0) == 0 && !process_ended(pid); }

// Kills and reaps a child that this test started itself.
void end_own_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A child that leaves a daemon behind and prints its pid.
const std::string kLeavesADaemon =
    std::string(kShellLeftTheGroup) +
    "setsid sleep 987 </dev/null >/dev/null 2>&1 & echo $!\nleft_the_group $!";

class RunStrayTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test_support::why_leftovers_are_not_swept(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

// A daemon, a double fork, and a daemon with a child of its own, which is
// adopted only once the daemon has been killed.
TEST_F(RunStrayTest, WhatLeftTheGroupIsKilledAndReapedWhenTheRunEnds) {
  const TempDir dir = TempDir::create();
  const std::string grandchild = (dir.path() / "grandchild").native();
  // The last daemon has started its child once the file holds its pid.
  const std::string script =
      std::string(kShellLeftTheGroup) +
      "setsid sleep 987 </dev/null >/dev/null 2>&1 & echo $!\nleft_the_group $!\n"
      "(setsid sleep 987 </dev/null >/dev/null 2>&1 & echo $!; left_the_group $!)\n"
      "setsid sh -c 'sleep 987 & echo $! > " +
      grandchild +
      "; wait' </dev/null >/dev/null 2>&1 &\necho $!\n"
      "while [ ! -s " +
      grandchild + " ]; do sleep 0.01; done";
  const CapturedRun run = shell(script).run();
  ASSERT_TRUE(run.status.success()) << run.err;
  std::vector<pid_t> strays = pids_in(run.out.view().substr(0, run.out.size() - 1));
  ASSERT_EQ(strays.size(), 3U) << run.out;
  strays.push_back(std::stoi(read_file(grandchild)));
  for (const pid_t pid : strays) {
    EXPECT_FALSE(runs(pid)) << "pid " << pid << " still runs";
    kill_if_running(pid, "sleep");
    kill_if_running(pid, "sh");
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a leftover was killed but not reaped";
  EXPECT_EQ(errno, ECHILD);
}

// A child that this process started for its own purposes before the run is
// no leftover of the run: one that still runs runs on, and one that has
// exited stays for this process to reap, with its exit status.
struct OwnChildCase {
  const char* name;
  const char* program;  // with the argument "987"
  bool exits;
};

class RunOwnChildTest : public RunStrayTest, public testing::WithParamInterface<OwnChildCase> {};

TEST_P(RunOwnChildTest, StartedBeforeTheRunIsLeftAlone) {
  std::string program = GetParam().program;
  char duration[] = "987";
  char* argv[] = {program.data(), duration, nullptr};
  pid_t own = -1;
  ASSERT_EQ(::posix_spawnp(&own, program.c_str(), nullptr, nullptr, argv, environ), 0);
  if (GetParam().exits) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT), 0);
  }
  // At once: the run is likely to start within the same clock tick.
  const CapturedRun run = shell(kLeavesADaemon).run();
  const std::vector<pid_t> strays = pids_in(run.out.view().substr(0, run.out.size() - 1));
  if (GetParam().exits) {
    int status = -1;
    EXPECT_EQ(::waitpid(own, &status, WNOHANG), own) << "a child of this process was reaped";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(runs(own));
    end_own_child(own);
  }
  ASSERT_EQ(strays.size(), 1U) << run.out;
  EXPECT_FALSE(runs(strays[0]));
}

INSTANTIATE_TEST_SUITE_P(Table, RunOwnChildTest,
                         testing::Values(OwnChildCase{"still_running", "sleep", false},
                                         OwnChildCase{"exited_unreaped", "true", true}),
                         test_support::row_name<OwnChildCase>);

// What the process starts for itself between two runs is its own as well:
// the second run's sweep may not count from the first run's start.
TEST_F(RunStrayTest, ChildOfThisProcessStartedBetweenTwoRunsIsLeftAlone) {
  const CapturedRun first = shell(kLeavesADaemon).run();
  char sleep[] = "sleep";
  char duration[] = "987";
  char* argv[] = {sleep, duration, nullptr};
  pid_t own = -1;
  ASSERT_EQ(::posix_spawnp(&own, "sleep", nullptr, nullptr, argv, environ), 0);
  const CapturedRun second = shell(kLeavesADaemon).run();
  EXPECT_TRUE(runs(own)) << "a child of this process was swept";
  end_own_child(own);
  for (const CapturedRun* run : {&first, &second}) {
    const std::vector<pid_t> strays = pids_in(run->out.view().substr(0, run->out.size() - 1));
    ASSERT_EQ(strays.size(), 1U) << run->out;
    EXPECT_FALSE(runs(strays[0])) << "not swept";
    kill_if_running(strays[0], "sleep");
  }
}

// A leftover carries no mark of its run: while another run is live it may be
// that run's, so it waits for the last live run to end.
TEST_F(RunStrayTest, LeftoversWaitForTheLastLiveRun) {
  const TempDir dir = TempDir::create();
  const fs::path fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<CapturedRun> waiting;
  std::thread other([&] { waiting = shell("cat '" + fifo.native() + "'").run(); });
  // Opening blocks until the other run's child has opened the reading end.
  UniqueFd go(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(go.is_open());
  const CapturedRun run = shell(kLeavesADaemon).run();
  const std::vector<pid_t> strays = pids_in(run.out.view().substr(0, run.out.size() - 1));
  const bool ran_on = strays.size() == 1 && runs(strays[0]);
  ASSERT_EQ(::write(go.get(), "go\n", 3), 3);
  go.close();
  other.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->out.view(), "go\n");
  ASSERT_EQ(strays.size(), 1U) << run.out;
  EXPECT_TRUE(ran_on) << "swept while another run was live";
  EXPECT_FALSE(runs(strays[0])) << "not swept by the last live run";
  kill_if_running(strays[0], "sleep");
}

// A leftover that an earlier run left, already adopted by this process when
// a later run starts, is still that earlier run's: the sweep at the end of
// the later run takes it.
TEST_F(RunStrayTest, LeftoverOfAnEarlierRunIsSweptAfterAnOverlappingLaterRun) {
  const TempDir dir = TempDir::create();
  const fs::path fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<CapturedRun> earlier;
  // The double fork's subshell has exited, so its daemon has been adopted,
  // and the daemon has left the group, once the fifo is opened for reading.
  std::thread other([&] {
    earlier = shell(std::string(kShellLeftTheGroup) +
                    "daemon=$( (setsid sleep 987 </dev/null >/dev/null 2>&1 & echo $!) )\n"
                    "echo $daemon\nleft_the_group $daemon\ncat '" +
                    fifo.native() + "' >/dev/null")
                  .run();
  });
  UniqueFd go(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(go.is_open());
  const CapturedRun later = shell("true").run();
  go.close();
  other.join();
  ASSERT_TRUE(later.status.success()) << later.err;
  ASSERT_TRUE(earlier);
  const std::vector<pid_t> strays = pids_in(earlier->out.view().substr(0, earlier->out.size() - 1));
  ASSERT_EQ(strays.size(), 1U) << earlier->out;
  EXPECT_FALSE(runs(strays[0])) << "a leftover of the earlier run was not swept";
  kill_if_running(strays[0], "sleep");
}

#ifdef __linux__
// Has `step` called at each step of a sweep while it lives.
class AtEachSweepStep {
 public:
  explicit AtEachSweepStep(void (*step)()) { detail::sweep_step = step; }
  AtEachSweepStep(const AtEachSweepStep&) = delete;
  AtEachSweepStep& operator=(const AtEachSweepStep&) = delete;
  ~AtEachSweepStep() { detail::sweep_step = nullptr; }
};

// Starts a leftover at each step of a sweep, for the first kSteps steps: a
// child of this process, started while the run is live, which the sweep finds
// anew at its next step, as it would find what a fork bomb forked. With
// `interrupt`, the first step also raises SIGUSR1, an interrupt that arrives
// during the sweep. What is left of them goes with the owner.
class LeftoverAtEachStep {
 public:
  static constexpr std::size_t kSteps = 40;

  explicit LeftoverAtEachStep(bool interrupt) {
    interrupt_ = interrupt;
    steps_ = 0;
    started_.clear();
    started_.reserve(kSteps);
  }
  LeftoverAtEachStep(const LeftoverAtEachStep&) = delete;
  LeftoverAtEachStep& operator=(const LeftoverAtEachStep&) = delete;
  // One that was started last may not have become `sleep` yet; a child not
  // yet reaped keeps its pid, so it is killed by that pid.
  ~LeftoverAtEachStep() {
    for (const pid_t pid : started_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static std::size_t steps() { return steps_; }
  static const std::vector<pid_t>& started() { return started_; }

 private:
  static void on_step() {
    ++steps_;
    if (interrupt_ && steps_ == 1) ::raise(SIGUSR1);
    if (started_.size() == kSteps) return;
    char sleep[] = "sleep";
    char duration[] = "987";
    char* argv[] = {sleep, duration, nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) {
      started_.push_back(pid);
    }
  }

  static inline bool interrupt_ = false;
  static inline std::size_t steps_ = 0;
  static inline std::vector<pid_t> started_;
  const AtEachSweepStep hook_{&on_step};
};

// How many children the process `pid` has, or 0 when it is gone.
std::size_t children_count(pid_t pid) {
  std::istringstream children(read_file_or_empty("/proc/" + std::to_string(pid) + "/task/" +
                                                 std::to_string(pid) + "/children"));
  std::size_t count = 0;
  for (pid_t child = 0; children >> child;) ++count;
  return count;
}

// Asks a leftover, whose pid its run writes to a file, to fork at each step of
// a sweep, for the first kSteps steps, and waits until it has forked, or
// cannot (stopped, or gone).
class ForkerProddedAtEachStep {
 public:
  static constexpr std::size_t kSteps = 10;

  explicit ForkerProddedAtEachStep(fs::path pid_file) {
    pid_file_ = std::move(pid_file);
    forker_ = 0;
    steps_ = 0;
    forks_ = 0;
  }
  ForkerProddedAtEachStep(const ForkerProddedAtEachStep&) = delete;
  ForkerProddedAtEachStep& operator=(const ForkerProddedAtEachStep&) = delete;
  ~ForkerProddedAtEachStep() {
    if (forker_ > 0) kill_if_running(forker_, "perl");
  }

  static std::size_t steps() { return steps_; }
  static std::size_t forks() { return forks_; }

 private:
  static void on_step() {
    if (++steps_ > kSteps) return;
    if (forker_ == 0) {
      const std::vector<pid_t> pids = pids_in(read_file_or_empty(pid_file_));
      if (pids.size() != 1) return;
      forker_ = pids.front();
    }
    const std::size_t before = children_count(forker_);
    if (::kill(forker_, SIGUSR1) != 0) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < give_up) {
      if (children_count(forker_) > before) {
        ++forks_;
        return;
      }
      const char state = test_support::process_state(forker_);
      if (state == 'T' || state == 't' || process_ended(forker_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static inline fs::path pid_file_;
  static inline pid_t forker_ = 0;
  static inline std::size_t steps_ = 0;
  static inline std::size_t forks_ = 0;
  const AtEachSweepStep hook_{&on_step};
};

// A leftover that forks whenever it is asked, between any two steps of the
// sweep: the walk stops what it finds, so that it forks no more, and the
// sweep ends at its next walk. A walk that only looked would find a new child
// at every step, for as long as the leftover is asked; and a bomb that forks
// on its own would refill every slot that a kill frees.
TEST_F(RunStrayTest, SweepStopsWhatItFindsBeforeItCanForkAgain) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to fork on a signal";
  const TempDir dir = TempDir::create();
  const fs::path pid_file = dir.path() / "forker";
  // The leftover writes its pid once it forks on the signal, which would end
  // it before.
  const std::string script =
      std::string(kShellLeftTheGroup) +
      "setsid perl -e '$SIG{USR1} = sub { my $pid = fork; exec qw(sleep 987) if defined $pid && "
      "!$pid }; open(my $file, q(>), shift) or die; print $file qq($$\\n); close $file; sleep 1 "
      "while 1' '" +
      pid_file.native() + "' </dev/null >/dev/null 2>&1 &\nwhile [ ! -s '" + pid_file.native() +
      "' ]; do sleep 0.01; done\nleft_the_group $!";
  const ForkerProddedAtEachStep prodded(pid_file);
  const CapturedRun run = shell(script).run();
  ASSERT_TRUE(run.status.success()) << run.err;
  const std::vector<pid_t> forker = pids_in(read_file(pid_file));
  ASSERT_EQ(forker.size(), 1U);
  EXPECT_FALSE(runs(forker[0]));
  EXPECT_EQ(ForkerProddedAtEachStep::forks(), 0U) << "the leftover forked after the walk found it";
  EXPECT_LT(ForkerProddedAtEachStep::steps(), ForkerProddedAtEachStep::kSteps);
}

// However many steps it takes, a sweep goes on for as long as it finds
// leftovers it had not found, and takes them all.
TEST_F(RunStrayTest, SweepGoesOnForAsLongAsItFindsNewLeftovers) {
  const LeftoverAtEachStep leftovers(false);
  const CapturedRun run = shell(kLeavesADaemon).run();
  const std::vector<pid_t> strays = pids_in(run.out.view().substr(0, run.out.size() - 1));
  ASSERT_EQ(strays.size(), 1U) << run.out;
  EXPECT_FALSE(runs(strays[0]));
  EXPECT_GT(LeftoverAtEachStep::steps(), LeftoverAtEachStep::kSteps);
  ASSERT_EQ(LeftoverAtEachStep::started().size(), LeftoverAtEachStep::kSteps);
  for (const pid_t pid : LeftoverAtEachStep::started()) {
    EXPECT_FALSE(runs(pid)) << "pid " << pid << " was not swept";
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a leftover was killed but not reaped";
  EXPECT_EQ(errno, ECHILD);
}

// Once this process has been interrupted, the sweep goes on a few steps more
// (sixteen), then stops although leftovers keep coming, so that the process
// ends soon by the signal.
TEST_F(RunStrayTest, SweepAfterAnInterruptGoesOnOnlyAFewStepsMore) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const TempDir dir = TempDir::create();
  const fs::path record = dir.path() / "steps";
  EXPECT_EXIT(
      {
        // A forked copy of this process is no reaper until it says so.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const InterruptGuard guard;
        const LeftoverAtEachStep leftovers(true);
        try {
          (void)shell(kLeavesADaemon).run();
        } catch (const Interrupted&) {
          // The guard ends the process by the signal.
        }
        write_file(record, std::to_string(LeftoverAtEachStep::steps()));
      },
      testing::KilledBySignal(SIGUSR1), "");
  const std::size_t steps = std::stoul(read_file(record));
  EXPECT_GT(steps, 2U) << "the sweep stopped at once";
  EXPECT_LT(steps, LeftoverAtEachStep::kSteps)
      << "the sweep went on as long as without an interrupt";
}
#endif

// Where the system offers no descriptor for the child's exit (an old kernel,
// valgrind), the run asks the child's group instead.
TEST(RunTest, WithoutAnExitDescriptorTheEndOfTheChildIsAskedFor) {
  using detail::ExitWatch;
  const CapturedRun late_exit = detail::run_watching(
      shell("printf early; exec >&- 2>&-; sleep 0.2; exit 3"), ExitWatch::asking);
  EXPECT_EQ(late_exit.status, ExitStatus::exited(3));
  EXPECT_EQ(late_exit.out.view(), "early");

  const auto start = std::chrono::steady_clock::now();
  try {
    detail::run_watching(shell("printf before; sleep 987 & echo $! >&2"), ExitWatch::asking);
    FAIL() << "a held-open output was not reported";
  } catch (const OutputHeldOpen& held) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, kOutputGracePeriod);
    const CapturedRun& captured = held.captured();
    EXPECT_EQ(captured.out.view(), "before");
    const std::vector<pid_t> holder =
        pids_in(captured.err.view().substr(0, captured.err.size() - 1));
    ASSERT_EQ(holder.size(), 1U) << captured.err;
    EXPECT_TRUE(ends_soon(holder[0]));
    kill_if_running(holder[0], "sleep");
  }
}

// ---------------------------------------------------------------------------
// What this process inherited

// With SIGCHLD ignored, or SA_NOCLDWAIT set on it, the kernel reaps children
// itself, and a child could be neither waited for nor safely signalled. The
// run restores the action after.
TEST(RunTest, WaitsForTheChildEvenWithSigchldIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction no_zombies {};
  no_zombies.sa_handler = SIG_DFL;
  no_zombies.sa_flags = SA_NOCLDWAIT;
  for (const struct sigaction& reaping : {ignore, no_zombies}) {
    SCOPED_TRACE(reaping.sa_handler == SIG_IGN ? "SIG_IGN" : "SA_NOCLDWAIT");
    struct sigaction inherited {};
    ASSERT_EQ(sigaction(SIGCHLD, &reaping, &inherited), 0);
    std::optional<CapturedRun> run;
    std::string error;
    try {
      run.emplace(shell("printf done; exit 5").run());
    } catch (const std::system_error& e) {
      error = e.what();
    }
    struct sigaction after {};
    sigaction(SIGCHLD, &inherited, &after);
    ASSERT_TRUE(run) << error;
    EXPECT_EQ(run->status, ExitStatus::exited(5));
    EXPECT_EQ(run->out.view(), "done");
    EXPECT_EQ(after.sa_handler, reaping.sa_handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, reaping.sa_flags & SA_NOCLDWAIT);
  }
}

TEST(RunTest, LeavesNoZombieAndNoDescriptorOpen) {
  // The first run makes what lives as long as the process: the pipe that
  // interrupts wake runs through.
  (void)shell("exit 0").run();
  const std::size_t before = open_descriptor_count();
  for (int i = 0; i < 3; ++i) (void)shell("echo x; echo y >&2").input(std::string_view("in")).run();
  EXPECT_EQ(open_descriptor_count(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace testkit
