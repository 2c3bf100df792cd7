// The capture rules on Windows: outputs held open, and the capture limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/command_platform.hpp"
#include "tests/support/windows_child_run.hpp"

namespace testkit {
namespace {

// A descendant that keeps the outputs open after the child exited: the run
// waits the grace period, ends the job and keeps what it captured.
TEST(CaptureWindowsTest, OutputsHeldOpenByADescendantEndTheRunAfterTheGracePeriod) {
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)test_support::child("spawn-holder").run();
    FAIL() << "expected OutputHeldOpen";
  } catch (const OutputHeldOpen& error) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, kOutputGracePeriod);
    EXPECT_EQ(error.code(), CaptureErrc::held_open);
    EXPECT_THAT(error.what(), testing::StartsWith("cannot read the child's standard output and "
                                                  "standard error to their end"));
    EXPECT_EQ(error.captured().status, ExitStatus::exited(0));
    const std::string holder = error.captured().out.str();
    ASSERT_TRUE(test_support::is_pid(holder)) << holder;
    EXPECT_TRUE(test_support::has_ended(holder))
        << "the descendant " << holder << " outlived the run";
  }
}

// Beyond the limit the run stops: the job is ended, what was captured is
// dropped, and the failure names the stream and how much it held.
TEST(CaptureWindowsTest, OutputBeyondTheCaptureLimitFailsTheRunNamingTheStream) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  try {
    (void)detail::run_capturing(test_support::child("flood"), kLimit);
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), CaptureErrc::too_large);
    EXPECT_STREQ(error.what(),
                 "cannot capture the child's standard output beyond 1048576 bytes: more than this "
                 "machine can hold");
  }
}

}  // namespace
}  // namespace testkit
