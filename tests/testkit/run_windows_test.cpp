// Running a child with captured streams on Windows, against windows_child.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/command_platform.hpp"
#include "testkit/process/internal/interrupt_windows.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/listings.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/windows_child_run.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

using test_support::child;
using test_support::has_ended;
using test_support::is_pid;

// The child writes its arguments and environment as NUL-terminated items.
using test_support::split_nul;

TEST(RunWindowsTest, CapturesBothStreamsSeparately) {
  const CapturedRun run = child("print-and-exit").arg("out\n").arg("9").run();
  EXPECT_EQ(run.status, ExitStatus::exited(9));
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "");
}

// Spaces, quotes and backslashes in every position, in the program's path
// too: the C runtime of the child splits its command line back into exactly
// what was passed.
TEST(RunWindowsTest, ProgramAndArgumentsRoundTripThroughTheCommandLine) {
  const TempDir dir = TempDir::create();
  const fs::path program = dir.path() / "dir with spaces & (parens)" / "the child.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(test_support::build_paths::kWindowsChild, program);
  const std::vector<std::string> arguments = {"",
                                              " ",
                                              "plain",
                                              "two words",
                                              "\"",
                                              "\"\"",
                                              "\\",
                                              "\\\\",
                                              "a\\",
                                              "a\\\\",
                                              "\\\"",
                                              "a\\\"b",
                                              "a\\\\\"b",
                                              "trailing\\ ",
                                              "tab\t",
                                              "new\nline",
                                              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                              "-x=\"q\" \\\\server\\share\\"};
  Command command(program);
  command.arg("args");
  for (const std::string& argument : arguments) command.arg(argument);
  const CapturedRun run = command.run();
  ASSERT_TRUE(run.status.success()) << run.err;
  std::vector<std::string> expected = {path_text(program)};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_nul(run.out), expected);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

class RunWindowsEnvTest : public testing::Test {
 protected:
  static std::vector<std::string> child_environment(const Command& command) {
    const CapturedRun run = command.run();
    EXPECT_TRUE(run.status.success()) << run.err;
    return split_nul(run.out);
  }

 private:
  test_support::SavedEnv inherited_{"RUN_WIN_INHERITED"};
  test_support::SavedEnv mixed_{"RUN_WIN_Mixed_Case"};
  test_support::SavedEnv removed_{"Run_Win_Removed"};
};

// The override table compares names as Windows does, ordinally and without
// regard to letter case: an override in other letter case replaces the
// suite's variable, a removal removes it whatever its spelling, and the
// last operation on a name wins, with its spelling.
TEST_F(RunWindowsEnvTest, OverridesFollowWindowsRuleForNames) {
  set_env("RUN_WIN_INHERITED", "kept");
  set_env("RUN_WIN_Mixed_Case", "suite");
  set_env("Run_Win_Removed", "suite");
  Command command = child("env");
  command.env("run_win_mixed_case", "child");
  command.env_remove("RUN_WIN_REMOVED");
  command.env("RUN_WIN_LAST", "1").env_remove("run_win_last").env("Run_Win_Last", "2");

  std::vector<std::string> ours;
  for (const std::string& entry : child_environment(command)) {
    if (starts_with_ignoring_case(entry, "RUN_WIN_")) ours.push_back(entry);
  }
  EXPECT_THAT(ours, testing::UnorderedElementsAre("RUN_WIN_INHERITED=kept",
                                                  "run_win_mixed_case=child", "Run_Win_Last=2"));
  // The caller's own environment is left as it was.
  EXPECT_EQ(get_env("run_win_mixed_case").bytes, "suite");
  EXPECT_EQ(get_env("RUN_WIN_REMOVED").bytes, "suite");
  EXPECT_EQ(get_env("RUN_WIN_LAST").kind, EnvValue::Kind::absent);
}

// A path goes into the child's environment as its UTF-16, unpaired
// surrogate and all, with no conversion to text on the way.
TEST_F(RunWindowsEnvTest, PathValueReachesTheChildAsItsNativeString) {
  const fs::path native(L"C:\\caf\u00e9\\\xD800-half\\\U0001F600");
  const CapturedRun run =
      child("env-var").arg("RUN_WIN_PATH").env_path("RUN_WIN_PATH", native).run();
  std::string hex;
  for (const wchar_t unit : native.native()) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x ", static_cast<unsigned>(unit));
    hex += buffer;
  }
  EXPECT_EQ(run.out, hex);
}

TEST(RunWindowsTest, ChildReceivesInputBytesExactlyThenEndOfInput) {
  // Carriage returns, NUL and Ctrl-Z pass as bytes; no text mode between.
  const std::string input("line\r\n\0\x1a\xff tail\n", 15);
  const CapturedRun run = child("echo").input(std::string_view(input)).run();
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, input);
}

TEST(RunWindowsTest, ChildWithoutInputSeesEmptyInput) {
  const CapturedRun run = child("echo").run();
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, "");
}

TEST(RunWindowsTest, ChildThatExitsWithoutReadingMegabytesOfInputIsNoError) {
  const CapturedRun run =
      child("print-and-exit").arg("gone").arg("3").input(std::string(8 << 20, 'x')).run();
  EXPECT_EQ(run.status, ExitStatus::exited(3));
  EXPECT_EQ(run.out, "gone");
}

// Four times what a pipe holds: the child writes both streams in turn, and
// echoes its input back while it is still being written, so a run that drains
// one stream at a time, or writes all input before reading, stalls.
TEST(RunWindowsTest, CapturesFourMebibytesOnEachStreamAndEchoesFourWhileWriting) {
  constexpr std::size_t kSize = 4 << 20;
  const CapturedRun both = child("both").arg(std::to_string(kSize)).run();
  ASSERT_TRUE(both.status.success());
  ASSERT_EQ(both.out.size(), kSize);
  ASSERT_EQ(both.err.size(), kSize);
  const std::string out_chunk = std::string(65535, 'o') + "\n";
  const std::string err_chunk = std::string(65535, 'e') + "\n";
  for (std::size_t i = 0; i < kSize; i += out_chunk.size()) {
    ASSERT_EQ(both.out.view().substr(i, out_chunk.size()), out_chunk) << "at " << i;
    ASSERT_EQ(both.err.view().substr(i, err_chunk.size()), err_chunk) << "at " << i;
  }

  std::string input;
  for (int i = 0; input.size() < kSize; ++i) input += std::to_string(i) + "\n";
  const CapturedRun echo = child("echo").input(std::string_view(input)).run();
  EXPECT_EQ(echo.out.size(), input.size());
  EXPECT_TRUE(echo.out == input);
}

// A descendant that holds none of the child's streams does not delay the run,
// and does not outlive it either.
TEST(RunWindowsTest, DescendantLeftRunningIsEndedWithTheRun) {
  const CapturedRun run = child("spawn-sleeper").run();
  ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out;
  const std::string sleeper = run.out.str();
  ASSERT_TRUE(is_pid(sleeper)) << sleeper;
  EXPECT_TRUE(has_ended(sleeper)) << "the descendant " << sleeper << " outlived the run";
}

// The job allows no breakaway: a descendant that asks to leave it is refused.
TEST(RunWindowsTest, DescendantCannotLeaveTheJob) {
  const CapturedRun run = child("spawn-breakaway").run();
  ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out;
  const std::string started = run.out.str();
  EXPECT_EQ(started, "refused " + std::to_string(ERROR_ACCESS_DENIED));
  if (is_pid(started)) {
    EXPECT_TRUE(has_ended(started)) << "the descendant " << started << " runs";
  }
}

TEST(RunWindowsTest, ProgramThatCannotBeExecutedIsAnErrorOfTheRun) {
  const TempDir dir = TempDir::create();
  // Text, not a script: wine would hand a "#!" file to the build machine.
  const fs::path not_a_program = dir.path() / "zarn.exe";
  write_file(not_a_program, "not a program\n");
  try {
    (void)Command(not_a_program).run();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::executable_format_error) << error.what();
    EXPECT_THAT(error.what(), testing::HasSubstr(path_text(not_a_program)));
  }
  try {
    (void)Command(dir.path() / "missing.exe").run();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
  }
}

// An inheritable handle of this process, as a careless library might leave
// one: the child gets only its three standard handles.
TEST(RunWindowsTest, ChildInheritsNoOtherHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const UniqueHandle event(::CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event.is_open());
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

  // The probe itself: a child started the careless way does see the handle.
  std::wstring line = L"\"" +
                      fs::path(test_support::build_paths::kWindowsChild).make_preferred().native() +
                      L"\" inherited " + std::wstring(value.begin(), value.end());
  SECURITY_ATTRIBUTES pipe_security{sizeof pipe_security, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_NE(::CreatePipe(&read, &write, &pipe_security, 0), 0);
  const UniqueHandle read_end(read);
  UniqueHandle write_end(write);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  PROCESS_INFORMATION started{};
  ASSERT_NE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &started),
            0);
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  write_end.close();
  char answer[64];
  DWORD length = 0;
  ::ReadFile(read, answer, sizeof answer, &length, nullptr);
  ::WaitForSingleObject(process.get(), INFINITE);
  ASSERT_EQ(std::string_view(answer, length), "inherited");

  EXPECT_EQ(child("inherited").arg(value).run().out, "not inherited");
}

TEST(RunWindowsTest, LeavesNoHandleOpen) {
  (void)child("echo").input(std::string_view("warm up")).run();
  DWORD before = 0;
  ASSERT_NE(::GetProcessHandleCount(::GetCurrentProcess(), &before), 0);
  for (int i = 0; i < 3; ++i) (void)child("both").arg("100000").input(std::string_view("in")).run();
  DWORD after = 0;
  ASSERT_NE(::GetProcessHandleCount(::GetCurrentProcess(), &after), 0);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace testkit
