// A tool that would take the suite's terminal from it.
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

// A tool in the suite's session could open the suite's terminal and make its
// own group the foreground one, and the user's Ctrl-C would then reach the
// tool instead of the suite. The tool prints the envelope only if it cannot.
TEST(MisbehavingTool, ToolCannotTakeTheSuitesTerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the suite a terminal";
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to play the tool that takes it";
  const CapturedRun premise = Command("/usr/bin/script")
                                  .arg("--quiet")
                                  .arg("--return")
                                  .arg("--command")
                                  .arg("/usr/bin/perl -MPOSIX -e 1")
                                  .arg("/dev/null")
                                  .run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "script(1) cannot run perl on a terminal here: " << premise.out << premise.err;
  }
  const Sandbox sandbox;
  sandbox.write_tool(
      "perl -MPOSIX -e '$SIG{TTOU} = \"IGNORE\"; open(my $tty, \"<\", \"/dev/tty\") or exit 1; "
      "exit(POSIX::tcsetpgrp(fileno($tty), getpgrp()) ? 0 : 1)' 2>/dev/null && exit 0\n" +
      envelope_then(""));
  // script(1) takes one shell command line.
  const std::string suite = "'" + std::string(kSuite) + "' '" + only(STARTUP_CASE) + "'";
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

}  // namespace
