// How a child ended on Windows: the whole 32-bit code, NTSTATUS errors named.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "testkit/process/command.hpp"
#include "tests/support/windows_child_run.hpp"

namespace testkit {
namespace {

using test_support::child;

// The full 32-bit code reaches the run; the host sees only its low byte. An
// NTSTATUS error (both top bits set) is an abnormal end, named where it can
// be; the diagnostic form is the decimal code alone, whatever it is.
TEST(ExitStatusWindowsTest, ExitCodeIsTheWholeUnsigned32BitValue) {
  const struct {
    std::uint32_t code;
    const char* shown;
    const char* name;
  } codes[] = {
      {0U, "ExitStatus(code=0)", ""},
      {7U, "ExitStatus(code=7)", ""},
      {255U, "ExitStatus(code=255)", ""},
      {256U, "ExitStatus(code=256)", ""},
      {65536U, "ExitStatus(code=65536)", ""},
      {0x80000000U, "ExitStatus(code=2147483648)", ""},
      {0xBFFFFFFFU, "ExitStatus(code=3221225471)", ""},
      // Not an error: a code that is the name's without both top bits.
      {0x40000005U, "ExitStatus(code=1073741829)", ""},
      {0xC0000000U, "ExitStatus(code=3221225472)", ""},
      {3221225477U, "ExitStatus(code=3221225477)", "STATUS_ACCESS_VIOLATION"},
      {0xC000013AU, "ExitStatus(code=3221225786)", "STATUS_CONTROL_C_EXIT"},
      {0xFFFFFFFFU, "ExitStatus(code=4294967295)", ""},
  };
  for (const auto& [code, shown, name] : codes) {
    const CapturedRun run = child("exit").arg(std::to_string(code)).run();
    EXPECT_EQ(run.status, ExitStatus::exited(code));
    EXPECT_EQ(run.status.success(), code == 0) << code;
    EXPECT_EQ(run.status.signal(), 0);
    EXPECT_EQ(ended_abnormally(run.status), code >= 0xC0000000U) << code;
    EXPECT_EQ(to_string(run.status), shown);
    EXPECT_EQ(end_name(run.status), name) << code;
  }
}

// No debugger, no crash report on the outputs: the exception's NTSTATUS is
// the exit code.
TEST(ExitStatusWindowsTest, CrashEndsWithTheAccessViolationCode) {
  const CapturedRun run = child("crash").run();
  EXPECT_EQ(run.status, ExitStatus::exited(3221225477U));
  EXPECT_FALSE(run.status.success());
  EXPECT_EQ(to_string(run.status), "ExitStatus(code=3221225477)");
  EXPECT_EQ(end_name(run.status), "STATUS_ACCESS_VIOLATION");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace testkit
