// Running a child with captured streams, against /bin/sh.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/command.hpp"
#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unique_fd_posix.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

Command shell(std::string script) {
  Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(RunTest, CapturesExitCodeAndBothStreamsSeparately) {
  const CapturedRun run = shell("printf out; printf err >&2; exit 7").run();
  EXPECT_EQ(run.status, ExitStatus::exited(7));
  EXPECT_FALSE(run.status.success());
  EXPECT_EQ(run.out.view(), "out");
  EXPECT_EQ(run.err, "err");
}

TEST(RunTest, ChildReceivesInputBytesExactlyThenEndOfInput) {
  const std::string input("line\r\n\0\xff tail", 13);
  const CapturedRun run = Command("/bin/cat").input(std::string_view(input)).run();
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out.view(), input);
}

TEST(RunTest, ChildWithoutInputSeesEmptyInput) {
  const CapturedRun run = Command("/bin/cat").run();
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out.view(), "");
}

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

TEST(RunTest, EchoesLargeInputWhileReading) {
  std::string input;
  for (int i = 0; input.size() < (4 << 20); ++i) input += std::to_string(i) + "\n";
  const CapturedRun run = Command("/bin/cat").input(std::string_view(input)).run();
  EXPECT_EQ(run.out.size(), input.size());
  EXPECT_TRUE(run.out == input);
}

TEST(RunTest, DeathBySignalIsNeverSuccessAndNamesTheSignal) {
  const CapturedRun run = shell("kill -KILL $$").run();
  EXPECT_EQ(run.status, ExitStatus::signaled(SIGKILL));
  EXPECT_FALSE(run.status.success());
  EXPECT_EQ(to_string(run.status), "ExitStatus(signal=9 SIGKILL)");
}

TEST(RunTest, DiagnosticFormOfExitCodeIsDecimal) {
  EXPECT_EQ(to_string(shell("exit 255").run().status), "ExitStatus(code=255)");
  EXPECT_EQ(to_string(shell("exit 0").run().status), "ExitStatus(code=0)");
}

TEST(RunTest, ProgramThatCannotBeExecutedIsAnErrorOfTheRun) {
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
  // A descriptor opened without close-on-exec, as a careless library might.
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd stray(::fcntl(null.get(), F_DUPFD, 100));
  ASSERT_TRUE(stray.is_open());
  // ls holds one descriptor of its own, 3, for the directory it lists.
  const CapturedRun run = Command("/bin/ls").arg("/proc/self/fd").run();
  EXPECT_EQ(run.out.view(), "0\n1\n2\n3\n") << run.err;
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
  // child; every other signal must be at its default and unblocked.
  EXPECT_THAT(run.out.view(),
              testing::MatchesRegex(
                  "SigBlk:\t0000000000000000\nSigIgn:\t(0000000000000000|0000000180000000)\n"));
}

TEST(RunTest, LeavesNoZombieAndNoDescriptorOpen) {
  const std::size_t before = open_descriptor_count();
  for (int i = 0; i < 3; ++i) (void)shell("echo x; echo y >&2").input(std::string_view("in")).run();
  EXPECT_EQ(open_descriptor_count(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace testkit
