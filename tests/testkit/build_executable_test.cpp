/*
 * Checks how build_executable_command turns a name into a Command: the build's own program by
 * default, the file ZARN_BIN points at when that is set, and an exception for an unusable path or
 * an unknown name. Each test starts with the variable removed, sets it as its case needs, then
 * compares the program path or the error text. The commands are inspected, not run.
 */
#include "testkit/process/build_executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/saved_env.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Starts without ZARN_BIN and keeps it as the test found it.
class BuildExecutableTest : public testing::Test {
 protected:
  void SetUp() override { remove_env("ZARN_BIN"); }

  // A lookup that succeeds gives "no error", so a missing exception shows up as a text mismatch.
  // Exceptions other than LocateError pass through.
  static std::string locate_error(std::string_view name) {
    try {
      (void)build_executable_command(name);
    } catch (const LocateError& error) {
      return error.what();
    }
    return "no error";
  }

 private:
  // As a member it is constructed before SetUp runs, so it sees the variable before the removal.
  test_support::SavedEnv saved_{"ZARN_BIN"};
};

TEST_F(BuildExecutableTest, FindsTheBuildsOwnZarn) {
  const Command command = build_executable_command("zarn");
  EXPECT_EQ(command.program().stem(), "zarn");
  EXPECT_TRUE(fs::is_regular_file(command.program()));
  EXPECT_TRUE(command.args().empty());
  EXPECT_TRUE(command.env_overrides().empty());
}

TEST_F(BuildExecutableTest, ZarnBinNamesAnotherBinary) {
  const TempDir dir = TempDir::create();
  const fs::path other = dir.path() / "released-zarn";
  write_file(other, "");
  set_env_path("ZARN_BIN", other);
  EXPECT_EQ(build_executable_command("zarn").program(), other);
}

// As a shell's `ZARN_BIN= command` or a CI variable left blank sets it.
TEST_F(BuildExecutableTest, EmptyZarnBinIsTakenAsUnset) {
  // Taken while the variable is still absent, to have the default to compare with.
  const fs::path own = build_executable_command("zarn").program();
  set_env("ZARN_BIN", "");
  EXPECT_EQ(build_executable_command("zarn").program(), own);
}

TEST_F(BuildExecutableTest, PathThatIsNotARegularFileIsAnErrorNamingIt) {
  const TempDir dir = TempDir::create();
  const fs::path missing = dir.path() / "missing-zarn";
  set_env_path("ZARN_BIN", missing);
  EXPECT_EQ(locate_error("zarn"),
            "no zarn executable at " + path_text(missing) + " (from ZARN_BIN): " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());

  // A directory does exist, so this reaches the check on the kind of file.
  set_env_path("ZARN_BIN", dir.path());
  EXPECT_EQ(locate_error("zarn"), "no zarn executable at " + path_text(dir.path()) +
                                      " (from ZARN_BIN): not a regular file");
}

TEST_F(BuildExecutableTest, NameTheBuildDoesNotProduceIsTheCallersMistake) {
  EXPECT_THROW((void)build_executable_command("no-such-tool"), UnknownExecutable);
}

}  // namespace
}  // namespace testkit
