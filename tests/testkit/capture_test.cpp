// Capturing a child's outputs when a process that the child left behind
// holds them open, against /bin/sh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

#include "testkit/process/capture_error.hpp"
#include "testkit/process/command.hpp"
#include "testkit/process/internal/strays_posix.hpp"
#include "tests/support/named_rows.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/shell_child.hpp"
#include "tests/support/system_probes.hpp"

namespace testkit {
namespace {

using test_support::ends_soon;
using test_support::kill_if_running;
using test_support::kShellLeftTheGroup;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using test_support::shell;

struct HeldOpenCase {
  const char* name;
  const char* holder;  // how the straggler is started
  const char* message;
  bool left_the_group = false;
};

class CaptureHeldOpenTest : public testing::TestWithParam<HeldOpenCase> {};

// The child exits at once, but a process it left behind keeps an output open.
// After the grace period the run kills it, keeps what it captured and fails.
TEST_P(CaptureHeldOpenTest, FailsAfterTheGracePeriodKeepingWhatWasCaptured) {
  const HeldOpenCase& c = GetParam();
  if (c.left_the_group) {
    const std::string why = test_support::why_leftovers_are_not_swept();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)shell(std::string(kShellLeftTheGroup) + "printf before; printf also >&2; " + c.holder +
                " echo $! >&2; exit 4")
        .run();
    FAIL() << "expected OutputHeldOpen";
  } catch (const OutputHeldOpen& error) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, kOutputGracePeriod);
    EXPECT_EQ(error.code(), CaptureErrc::held_open);
    EXPECT_STREQ(error.what(), c.message);
    const CapturedRun& captured = error.captured();
    EXPECT_EQ(captured.status, ExitStatus::exited(4));
    EXPECT_EQ(captured.out.view(), "before");
    ASSERT_TRUE(captured.err.view().starts_with("also")) << captured.err;
    const pid_t holder = std::stoi(std::string(captured.err.view().substr(4)));
    EXPECT_TRUE(ends_soon(holder)) << "holder " << holder << " still runs";
    kill_if_running(holder, "sleep");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureHeldOpenTest,
    testing::Values(HeldOpenCase{"both_outputs", "sleep 987 &",
                                 "cannot read the child's standard output and standard error to "
                                 "their end: held open 2 s after the child exited"},
                    HeldOpenCase{"standard_output_only", "sleep 987 2>/dev/null &",
                                 "cannot read the child's standard output to its end: held open "
                                 "2 s after the child exited"},
                    HeldOpenCase{"by_a_process_that_left_the_group",
                                 "setsid sleep 987 & left_the_group $!;",
                                 "cannot read the child's standard output and standard error to "
                                 "their end: held open 2 s after the child exited",
                                 true}),
    [](const testing::TestParamInfo<HeldOpenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testkit
