/*
 * Checks how built_executable_command finds the program for a name, with ZARN_BIN absent, empty, a
 * full path, a relative path or a bare name looked up in PATH. The fixture removes the variable
 * before each test; a test then arranges files in a temporary directory, sets the environment and
 * compares the program path or the text from locate_error. Tests that change PATH or the working
 * directory hold a scoped object that puts it back. The commands are inspected, not run.
 */
#include "testkit/process/built_executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/working_directory.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Starts without ZARN_BIN and keeps it as the test found it.
class BuiltExecutableTest : public testing::Test {
 protected:
  void SetUp() override { remove_env("ZARN_BIN"); }

  // Turns the outcome into text: the LocateError's message, or "no error" when the lookup returns,
  // which then fails the comparison with both texts shown.
  static std::string locate_error(std::string_view name) {
    try {
      (void)built_executable_command(name);
    } catch (const LocateError& error) {
      return error.what();
    }
    return "no error";
  }

 private:
  // Constructed with the fixture, before SetUp removes the variable, so the value from outside is
  // still there to be saved.
  test_support::SavedEnv saved_{"ZARN_BIN"};
};

TEST_F(BuiltExecutableTest, FindsTheBuildsOwnZarn) {
  const Command command = built_executable_command("zarn");
  // The stem leaves out an extension, so zarn and zarn.exe both pass.
  EXPECT_EQ(command.program().stem(), "zarn");
  EXPECT_TRUE(fs::is_regular_file(command.program()));
  EXPECT_TRUE(command.args().empty());
  EXPECT_TRUE(command.env_overrides().empty());
}

TEST_F(BuiltExecutableTest, ZarnBinNamesAnotherBinary) {
  const TempDir dir = TempDir::create();
  const fs::path other = dir.path() / "released-zarn";
  // Empty content is enough, since the file only has to exist as a regular file.
  write_file(other, "");
  set_env_path("ZARN_BIN", other);
  EXPECT_EQ(built_executable_command("zarn").program(), other);
}

// As a shell's `ZARN_BIN= command` or a CI variable left blank sets it.
TEST_F(BuiltExecutableTest, EmptyZarnBinIsTakenAsUnset) {
  const fs::path own = built_executable_command("zarn").program();
  set_env("ZARN_BIN", "");
  EXPECT_EQ(built_executable_command("zarn").program(), own);
}

TEST_F(BuiltExecutableTest, PathThatIsNotARegularFileIsAnErrorNamingIt) {
  const TempDir dir = TempDir::create();
  const fs::path missing = dir.path() / "missing-zarn";
  set_env_path("ZARN_BIN", missing);
  // The reason comes from the error code because its wording differs between platforms.
  EXPECT_EQ(locate_error("zarn"),
            "no zarn executable at " + path_text(missing) + " (from ZARN_BIN): " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());

  set_env_path("ZARN_BIN", dir.path());
  EXPECT_EQ(locate_error("zarn"), "no zarn executable at " + path_text(dir.path()) +
                                      " (from ZARN_BIN): not a regular file");
}

#ifdef _WIN32
constexpr std::string_view kPathListSeparator = ";";
#else
constexpr std::string_view kPathListSeparator = ":";
#endif

// ZARN_BIN=zarn means the zarn a shell would run: the first in PATH that may
// be executed; on Windows a name without an extension finds name.exe too.
TEST_F(BuiltExecutableTest, NameWithoutADirectoryIsLookedUpInPathAsAShellDoes) {
  const TempDir dir = TempDir::create();
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directory(first);
  fs::create_directory(second);
#ifdef _WIN32
  const fs::path found = second / "nightly-zarn.exe";
#else
  // Nobody may execute the first one.
  write_file(first / "nightly-zarn", "#!/bin/sh\n");
  const fs::path found = second / "nightly-zarn";
#endif
  write_file(found, "#!/bin/sh\n");
  // Adding keeps the read and write bits; without the option the file's permissions would be
  // replaced by this one bit.
  fs::permissions(found, fs::perms::owner_exec, fs::perm_options::add);
  // Declared before PATH is changed, and local, so PATH is put back when the test ends.
  const test_support::SavedEnv saved_path("PATH");
  // With first:second on POSIX, the search must pass over first/nightly-zarn, which lacks execute
  // permission, and settle on second/nightly-zarn. On Windows the first directory is empty.
  set_env("PATH", path_text(first) + std::string(kPathListSeparator) + path_text(second));
  set_env("ZARN_BIN", "nightly-zarn");
  EXPECT_EQ(built_executable_command("zarn").program(), found);
}

TEST_F(BuiltExecutableTest, NameWithoutADirectoryAndNoPathSaysSo) {
  const test_support::SavedEnv saved_path("PATH");
  remove_env("PATH");
  set_env("ZARN_BIN", "nightly-zarn");
  EXPECT_EQ(locate_error("zarn"),
            "no zarn executable named nightly-zarn in PATH (from ZARN_BIN: a name without a "
            "directory is looked up in PATH, as a shell does): PATH is not set");
}

// Under CTest the working directory is the build tree: the command names the
// file it found whatever the working directory later is.
TEST_F(BuiltExecutableTest, RelativePathIsTakenFromTheWorkingDirectoryAndMadeAbsolute) {
  const TempDir dir = TempDir::create();
  fs::create_directory(dir.path() / "bin");
  write_file(dir.path() / "bin" / "zarn", "");
  set_env_path("ZARN_BIN", fs::path("bin") / "zarn");
  // Outlives the block below, so the result is examined after the working directory has changed
  // back.
  fs::path program;
  {
    const test_support::ScopedWorkingDirectory inside(dir.path());
    program = built_executable_command("zarn").program();
  }
  EXPECT_TRUE(program.is_absolute()) << program;
  // Compares the files, not the spelling: the working directory may be reported with symbolic
  // links resolved, which would make equal locations differ as text.
  EXPECT_TRUE(fs::equivalent(program, dir.path() / "bin" / "zarn")) << program;
}

TEST_F(BuiltExecutableTest, NameTheBuildDoesNotProduceIsTheCallersMistake) {
  EXPECT_THROW((void)built_executable_command("no-such-tool"), UnknownExecutable);
}

}  // namespace
}  // namespace testkit
