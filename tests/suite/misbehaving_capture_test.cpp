// A tool's output that the suite cannot take whole: a flood, the capture
// limit, a stream that cannot be read.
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
#include "tests/support/named_rows.hpp"

namespace {

using namespace misbehaving_tool;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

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
