// A tool that freezes a leftover: the suite names it, leaves it and ends.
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

}  // namespace
