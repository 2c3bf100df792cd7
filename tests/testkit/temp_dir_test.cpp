#include "testkit/system/temp_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/internal/tree_entry.hpp"
#include "testkit/system/internal/tree_removal.hpp"
#include "tests/support/named_rows.hpp"
#include "tests/support/temp_dir_fixture.hpp"
#include "tests/support/unprivileged.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using test_support::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

// Runs `work` as a user that file permissions apply to: this process when it
// is not root, else a forked copy that has become `user`.
bool run_unprivileged(const std::optional<test_support::User>& user,
                      const std::function<bool()>& work) {
  if (!user) return work();
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      test_support::become(*user);
      ::_exit(work() ? 0 : 1);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TempDirTest : public test_support::OwnTempDirTest {
 protected:
  // Makes `tmp` the TMPDIR of the user that file permissions apply to: this
  // process when it is not root, else `user`, who gets it. Returns why that
  // cannot be, or "".
  std::string make_tmpdir_for_an_ordinary_user(const fs::path& tmp,
                                               std::optional<test_support::User>& user) const {
    fs::create_directory(tmp);
    if (test_support::privileged()) {
      user = test_support::unprivileged_user();
      if (!user) return "no unprivileged user \"nobody\" to run as";
      test_support::hand_over(base(), {tmp}, *user);
      const bool reachable =
          run_unprivileged(user, [&tmp] { return ::access(tmp.c_str(), W_OK | X_OK) == 0; });
      if (!reachable) {
        return "user \"nobody\" cannot reach " + tmp.native() +
               ": TMPDIR lies in a folder closed to other users";
      }
    }
    set_env_path("TMPDIR", tmp);
    return "";
  }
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

TEST_F(TempDirTest, MovedFromOwnerDeletesNothingAndTheNewOwnerDeletesTheTree) {
  std::optional<TempDir> first(TempDir::create());
  const fs::path path = first->path();
  write_file(path / "file", "x");
  std::optional<TempDir> second(std::move(*first));
  EXPECT_EQ(second->path(), path);
  first.reset();
  EXPECT_TRUE(fs::exists(path / "file"));
  second.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(TempDirTest, MoveAssignmentDeletesTheOwnTreeAndTakesOverTheOther) {
  TempDir target = TempDir::create();
  TempDir source = TempDir::create();
  const fs::path own = target.path();
  const fs::path other = source.path();
  target = std::move(source);
  EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
  EXPECT_EQ(target.path(), other);
  EXPECT_TRUE(fs::is_directory(other));
}

// Deletion gives the owner back the access it needs to directories inside the
// tree, but never through a link to a directory outside it.
TEST_F(TempDirTest, ReleaseRestoresAccessOnlyInsideTheTree) {
  const fs::path outside = base() / "outside";
  fs::create_directory(outside);
  write_file(outside / "kept", "");
  ASSERT_EQ(::chmod(outside.c_str(), 0500), 0);
  struct stat base_before {};
  ASSERT_EQ(::stat(base().c_str(), &base_before), 0);
  fs::path path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    fs::create_directory_symlink(outside, path / "link");
    fs::create_directories(path / "locked" / "inner");
    ASSERT_EQ(::chmod((path / "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  struct stat outside_after {};
  ASSERT_EQ(::stat(outside.c_str(), &outside_after), 0);
  EXPECT_EQ(outside_after.st_mode & 07777, 0500);
  EXPECT_TRUE(fs::exists(outside / "kept"));
  struct stat base_after {};
  ASSERT_EQ(::stat(base().c_str(), &base_after), 0);
  EXPECT_EQ(base_after.st_mode, base_before.st_mode);
  ::chmod(outside.c_str(), 0700);
}

// Module and package caches make their trees read-only; as root, permissions
// would not matter, so this runs as an ordinary user.
TEST_F(TempDirTest, ReleaseDeletesSubtreesTheOwnerMadeReadOnly) {
  const fs::path tmp = base() / "unprivileged";
  std::optional<test_support::User> user;
  const std::string unusable = make_tmpdir_for_an_ordinary_user(tmp, user);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const bool deleted = run_unprivileged(user, [] {
    fs::path path;
    {
      const TempDir dir = TempDir::create();
      path = dir.path();
      fs::create_directories(path / "cache" / "module" / "src");
      write_file(path / "cache" / "module" / "src" / "file", "x");
      fs::create_directory(path / "locked");
      write_file(path / "locked" / "file", "x");
      for (const char* tree : {"cache/module/src", "cache/module", "cache"}) {
        if (::chmod((path / tree).c_str(), 0500) != 0) return false;
      }
      if (::chmod((path / "locked").c_str(), 0) != 0 || ::chmod(path.c_str(), 0500) != 0) {
        return false;
      }
    }
    std::error_code ignored;
    return !fs::exists(fs::symlink_status(path, ignored));
  });
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A directory that the system may enter and write but not list: the tree in
// it is deleted all the same, where the system can open a directory without
// reading it.
TEST_F(TempDirTest, RemoveDeletesATreeInADirectoryThatCannotBeListed) {
  if (!detail::looks_in_unreadable_directories()) {
    GTEST_SKIP() << "this build opens the directory that holds a tree for reading";
  }
  const fs::path tmp = base() / "unlistable";
  std::optional<test_support::User> user;
  const std::string unusable = make_tmpdir_for_an_ordinary_user(tmp, user);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const bool deleted = run_unprivileged(user, [&tmp] {
    TempDir dir = TempDir::create();
    const fs::path path = dir.path();
    fs::create_directories(path / "cache" / "module");
    write_file(path / "cache" / "module" / "file", "x");
    if (::chmod(tmp.c_str(), 0333) != 0) return false;
    dir.remove();
    std::error_code ignored;
    return !fs::exists(fs::symlink_status(path, ignored)) && ::chmod(tmp.c_str(), 0700) == 0;
  });
  EXPECT_TRUE(deleted);
  ::chmod(tmp.c_str(), 0700);
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Moves the folder `from` of a tree to `to` once the deletion's walk has
// listed it, as another process could between two steps of the walk.
class MoveWhenListed {
 public:
  MoveWhenListed(fs::path from, fs::path to) {
    from_ = std::move(from);
    to_ = std::move(to);
    detail::directory_listed = &on_listed;
  }
  MoveWhenListed(const MoveWhenListed&) = delete;
  MoveWhenListed& operator=(const MoveWhenListed&) = delete;
  ~MoveWhenListed() { detail::directory_listed = nullptr; }

 private:
  static void on_listed(std::string_view shown) {
    if (shown == from_.native()) fs::rename(from_, to_);
  }

  static inline fs::path from_;
  static inline fs::path to_;
};

// A folder of the tree moved out of it while the tree is deleted: going back
// up from it, the walk finds that ".." is no longer the folder it came down
// through, and stops there. Without that check it would delete the moved
// folder, then a folder of the same name as the tree's one level up.
TEST_F(TempDirTest, RemoveStopsAtAFolderMovedOutOfTheTreeAndDeletesNothingOutside) {
  const fs::path outside = base() / "outside";
  fs::create_directory(outside);
  fs::create_directory(base() / "a");
  TempDir home = TempDir::create();
  const fs::path path = home.path();
  fs::create_directories(path / "a" / "b" / "c");
  write_file(path / "a" / "b" / "c" / "file", "x");
  try {
    const MoveWhenListed move(path / "a" / "b", outside / "b");
    home.remove();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::device_or_resource_busy);
    EXPECT_EQ(std::string(error.what()), "cannot go back up from " + (path / "a" / "b").native() +
                                             ": " + error.code().message());
  }
  EXPECT_TRUE(fs::is_directory(outside / "b"));
  EXPECT_TRUE(fs::is_directory(base() / "a"));
  EXPECT_TRUE(fs::is_directory(path / "a"));
}

// Leaves this process two descriptors to open, whatever it holds now: every
// number below the new limit is taken, the holes with /dev/null.
void leave_two_descriptors() {
  constexpr int kScanned = 1024;
  int highest = STDERR_FILENO;
  for (int fd = 0; fd < kScanned; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  const int null = ::open("/dev/null", O_RDONLY);
  for (int fd = 0; fd <= highest; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::dup2(null, fd);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(std::max(highest, null)) + 3;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Gives the process its descriptors back, up to the hard limit that
// leave_two_descriptors() kept: a sanitizer's runtime needs some of its own
// to check what the test then looks at.
void give_descriptors_back() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Copies an error once while descriptors are plenty. UndefinedBehaviorSanitizer
// checks the type of an object the first time it meets that type and reads
// the vtable through a pipe of its own to do it; with no descriptor left, that
// check would take the deletion's own copy of its error for a bad object.
void copy_an_error_once() {
  const std::system_error original(std::make_error_code(std::errc::too_many_files_open));
  try {
    throw std::system_error(original);
  } catch (const std::system_error& copy) {
    EXPECT_EQ(copy.code(), original.code());
  }
}

// A directory of the tree that cannot be opened (here: no descriptor left for
// it) is reported as the failure it is, never taken for an empty one, and the
// tree stays.
TEST_F(TempDirTest, RemoveReportsADirectoryThatCannotBeOpened) {
  EXPECT_EXIT(
      {
        TempDir removed = TempDir::create();
        fs::create_directories(removed.path() / "a" / "b");
        const fs::path path = removed.path();
        copy_an_error_once();
        leave_two_descriptors();
        try {
          removed.remove();
        } catch (const std::system_error& error) {
          give_descriptors_back();
          std::fprintf(stderr, "%s\n", error.what());
          std::error_code ignored;
          ::_exit(error.code() == std::errc::too_many_files_open &&
                          error.what() ==
                              "cannot open " + (path / "a").native() + ": Too many open files" &&
                          fs::exists(path / "a" / "b", ignored)
                      ? 0
                      : 1);
        }
        ::_exit(2);
      },
      testing::ExitedWithCode(0), "cannot open .*/a: Too many open files");
}

TEST_F(TempDirTest, MissingTemporaryDirectoryFailsNamingThePathAndItsVariable) {
  set_env_path("TMPDIR", base() / "missing");
  try {
    (void)TempDir::create();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(error.what()), "cannot create temporary directory " +
                                             (base() / "missing" / ".tmpXXXXXX").native() +
                                             " (from TMPDIR): " + error.code().message());
  }
}

// Makes this process's /tmp a read-only tmpfs in a mount namespace of its own
// (as root, or as an ordinary user in a user namespace of its own). Returns
// the system's error, or 0. For a forked copy of the test: the namespace is
// the process's own until it ends.
int read_only_tmp_of_its_own() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
    return errno;
  }
  return 0;
}

// Why a forked copy cannot make /tmp read-only for itself here, or "".
std::string read_only_tmp_unavailable() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(read_only_tmp_of_its_own());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "cannot fork";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("no mount namespace with a read-only /tmp of its own here: ") +
         std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
}

struct SystemTemporaryDirectory {
  const char* name;
  std::optional<std::string> tmpdir;  // nullopt: not set
  const char* origin;                 // as a message says it
};

class TempDirInTmp : public TempDirTest,
                     public testing::WithParamInterface<SystemTemporaryDirectory> {};

// With TMPDIR unset or empty, the directory is made in /tmp, and a failure
// there says which of the two sent it there.
TEST_P(TempDirInTmp, IsMadeThereAndAFailureSaysWhy) {
  if (GetParam().tmpdir) {
    set_env("TMPDIR", *GetParam().tmpdir);
  } else {
    remove_env("TMPDIR");
  }
  {
    const TempDir dir = TempDir::create();
    EXPECT_EQ(dir.path().parent_path(), fs::path("/tmp"));
  }
  const std::string unavailable = read_only_tmp_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string expected = std::string("cannot create temporary directory /tmp/.tmpXXXXXX (") +
                               GetParam().origin + "): " + std::strerror(EROFS);
  EXPECT_EXIT(
      {
        if (read_only_tmp_of_its_own() != 0) ::_exit(2);
        try {
          (void)TempDir::create();
        } catch (const std::system_error& error) {
          std::fprintf(stderr, "%s\n", error.what());
          ::_exit(error.what() == expected ? 0 : 1);
        }
        ::_exit(3);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempDirInTmp,
    testing::Values(SystemTemporaryDirectory{"tmpdir_not_set", std::nullopt, "TMPDIR is not set"},
                    SystemTemporaryDirectory{"tmpdir_empty", "", "TMPDIR is empty"}),
    test_support::row_name<SystemTemporaryDirectory>);

// A value pasted with a line feed shows it, not a path that looks right.
TEST_F(TempDirTest, TemporaryDirectoryWithAControlCharacterIsShownQuoted) {
  set_env("TMPDIR", base().native() + "\n");
  try {
    (void)TempDir::create();
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot create temporary directory \"" + base().native() +
                  "\\n/.tmpXXXXXX\" (from TMPDIR): " + error.code().message());
  }
}

}  // namespace
}  // namespace testkit
