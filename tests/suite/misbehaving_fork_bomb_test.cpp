// A tool whose leftovers fork without end: swept within seconds.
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
#include "tests/support/process_state.hpp"

namespace {

using namespace misbehaving_tool;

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
  // which the process limit that the bomb filled may still refuse, and the
  // check then ends the suite with a fatal error; every other run checks
  // leaks.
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

}  // namespace
