#include "testkit/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "testkit/environment.hpp"
#include "testkit/files.hpp"
#include "tests/testkit/saved_env.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a directory of the test's own, so that what the facility
// creates can be seen in isolation, and puts it back afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.emplace(TempDir::create());
    set_env_path("TMPDIR", base_->path());
  }

  const fs::path& base() const { return base_->path(); }

 private:
  SavedEnv saved_{"TMPDIR"};
  std::optional<TempDir> base_;
};

TEST_F(TempDirTest, CreatesFreshPrivateEmptyDirectoryNamedDotTmpAndSixAlphanumerics) {
  const TempDir dir = TempDir::create();
  EXPECT_EQ(dir.path().parent_path(), base());
  EXPECT_TRUE(dir.path().is_absolute());
  EXPECT_THAT(dir.path().filename().native(), testing::MatchesRegex("\\.tmp[A-Za-z0-9]{6}"));
  struct stat info {};
  ASSERT_EQ(::lstat(dir.path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(TempDirTest, NeverReusesAnExistingName) {
  const TempDir first = TempDir::create();
  const TempDir second = TempDir::create();
  EXPECT_NE(first.path(), second.path());
}

TEST_F(TempDirTest, ReleaseDeletesEverythingBelowWithoutFollowingLinks) {
  const fs::path outside = base() / "outside.txt";
  write_file(outside, "keep me");
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    fs::create_directories(path / "zarnery" / "record");
    write_file(path / "zarnery" / "record" / "info.json", "{}");
    fs::create_symlink(outside, path / "link-to-file");
    fs::create_directory_symlink(base(), path / "link-to-dir");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(base()));
}

TEST_F(TempDirTest, KeepSwitchLeavesDirectoryInPlace) {
  fs::path path;
  {
    TempDir dir = TempDir::create();
    dir.keep(true);
    path = dir.path();
  }
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove_all(path);
}

TEST_F(TempDirTest, MovedFromOwnerDeletesNothing) {
  TempDir first = TempDir::create();
  const fs::path path = first.path();
  {
    TempDir second = std::move(first);
    EXPECT_EQ(second.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDirTest, DeletionOfAlreadyVanishedDirectoryIsSilent) {
  TempDir dir = TempDir::create();
  fs::remove_all(dir.path());
  // Nothing to assert beyond surviving the release: it must not throw.
  EXPECT_NO_THROW({ TempDir gone = std::move(dir); });
}

TEST_F(TempDirTest, MissingTemporaryDirectoryFailsNamingThePath) {
  set_env_path("TMPDIR", base() / "missing");
  try {
    (void)TempDir::create();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find((base() / "missing").native()), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace testkit
