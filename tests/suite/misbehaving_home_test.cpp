// A tool's home that is hard to delete: read-only in part, immutable files,
// deeper than the limits, a mount inside it, a TMPDIR that cannot be listed.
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

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "testkit/system/environment.hpp"
#include "testkit/system/internal/tree_entry.hpp"
#include "tests/support/misbehaving_tool.hpp"
#include "tests/support/saved_env.hpp"

namespace {

using namespace misbehaving_tool;

// ---------------------------------------------------------------------------
// A tool that leaves its home read-only in part

// Module and package caches make their trees read-only. Root may delete them
// anyway, so the suite runs as an ordinary user.
TEST(MisbehavingTool, HomeMadeReadOnlyInPartIsDeletedAll) {
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  const std::vector<std::string> launcher = sandbox.user_launcher();
  sandbox.write_tool(
      "mkdir -p \"$HOME/cache/module/src\" \"$HOME/locked\"\n"
      "echo x > \"$HOME/cache/module/src/file\"\necho x > \"$HOME/locked/file\"\n"
      "chmod 500 \"$HOME/cache/module/src\" \"$HOME/cache/module\" \"$HOME/cache\"\n"
      "chmod 0 \"$HOME/locked\"\nchmod 500 \"$HOME\"");
  const CapturedRun run = sandbox.suite({}, launcher).run();
  // The tool prints nothing: the start-up case fails, the silent ones pass.
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_EQ(verdict_of(run.out, name).result, name == STARTUP_CASE ? "FAILED" : "OK") << run.out;
  }
  expect_nothing_left(sandbox, std::size(CASE_NAMES));
}

// Files made immutable (chattr +i, which takes root) by a tool run as root,
// listed in `records`/immutable; the flag is taken off them all when the
// test ends, however it ends, so that the sandbox can go.
class ImmutableFiles {
 public:
  explicit ImmutableFiles(fs::path list) : list_(std::move(list)) {}
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;
  ~ImmutableFiles() {
    std::istringstream paths(testkit::read_file_or_empty(list_));
    for (std::string path; std::getline(paths, path);) {
      Command("/usr/bin/chattr").arg("-i").arg(path).run();
    }
  }

  const fs::path& list() const noexcept { return list_; }

 private:
  fs::path list_;
};

// Why a file in `dir` cannot be made immutable here, or "".
std::string cannot_make_immutable(const fs::path& dir) {
  if (!fs::exists("/usr/bin/chattr")) return "no chattr(1)";
  const fs::path probe = dir / "immutable-probe";
  testkit::write_file(probe, "");
  const CapturedRun made = Command("/usr/bin/chattr").arg("+i").arg(probe).run();
  Command("/usr/bin/chattr").arg("-i").arg(probe).run();
  fs::remove(probe);
  if (made.status == ExitStatus::exited(0)) return "";
  return "cannot make a file immutable here (needs root and a file system that has the flag): " +
         std::string(made.err.view());
}

// An immutable file stays with the folders that hold it, and everything
// else of the home goes: thirty folders of ordinary files, two of which
// hold one immutable file each.
TEST(MisbehavingTool, HomeWithFilesThatCannotGoIsDeletedAllButThem) {
  const Sandbox sandbox;
  const std::string why_not = cannot_make_immutable(sandbox.tmp());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const ImmutableFiles immutable(sandbox.records() / "immutable");
  sandbox.write_tool(envelope_then(
      "for i in $(seq 30); do mkdir \"$HOME/d$i\" && echo x > \"$HOME/d$i/a\" && "
      "echo x > \"$HOME/d$i/z\" || exit 1; done\n"
      "for i in 7 23; do echo x > \"$HOME/d$i/stuck\" && echo \"$HOME/d$i/stuck\" >> '" +
      immutable.list().native() + "' && chattr +i \"$HOME/d$i/stuck\" || exit 1; done"));
  const CapturedRun run = sandbox.suite({only(STARTUP_CASE)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(left_in_the_homes(sandbox.tmp()), "d23 d23/stuck d7 d7/stuck ");
}

// The lowest descriptor limit that the suite runs at all with: the standard
// streams, the interrupt pipe, and a run's pipes and exit notice while it
// lasts. Deleting a home takes fewer than that.
constexpr const char* kFewestDescriptors = "ulimit -n 13";

// A tree too deep for a walk that keeps a descriptor or a stack frame per
// level, under limits that CI machines have.
struct DeepTreeCase {
  const char* name;
  const char* limit;   // a shell command run before the suite
  int levels_on_disk;  // enough to show the fault where no tmpfs is at hand; 0: none is
};

void PrintTo(const DeepTreeCase& c, std::ostream* os) { *os << c.name; }

constexpr int kLevelsInMemory = 20000;

bool on_tmpfs(const fs::path& path) {
#ifdef __linux__
  struct statfs about {};
  return ::statfs(path.c_str(), &about) == 0 && about.f_type == TMPFS_MAGIC;
#else
  (void)path;
  return false;
#endif
}

// The launcher that runs `launcher` in a mount namespace of its own with a
// tmpfs over the suite's TMPDIR, and reports on standard error what the
// suite left there, which nobody outside the namespace can see.
std::vector<std::string> on_private_tmpfs(const std::vector<std::string>& launcher) {
  constexpr std::string_view kScript =
      "mount -t tmpfs tmpfs \"$TMPDIR\" || exit 125\n\"$@\"\nstatus=$?\n"
      "left=$(ls -A \"$TMPDIR\")\n[ -z \"$left\" ] || echo \"left in TMPDIR: $left\" >&2\n"
      "exit $status";
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare", "--mount", "--propagation",      "private",
      "/bin/sh",          "-c",      std::string(kScript), "private-tmpfs"};
  wrapped.insert(wrapped.end(), launcher.begin(), launcher.end());
  return wrapped;
}

bool can_mount_private_tmpfs(const Sandbox& sandbox) {
  if (!fs::exists("/usr/bin/unshare")) return false;
  return sandbox.suite({"--gtest_list_tests"}, on_private_tmpfs({})).run().status ==
         ExitStatus::exited(0);
}

class HomeDeeperThanTheLimits : public testing::TestWithParam<DeepTreeCase> {};

TEST_P(HomeDeeperThanTheLimits, IsDeletedAll) {
  // Each directory deleted on a disk mounted with online discard takes
  // milliseconds: 20,000 levels take minutes there and a second in memory.
  // The deepest chain goes on a tmpfs of the test's own where it may mount
  // one, else on /dev/shm where that is a tmpfs, else a shallower one on the
  // disk where that still shows the fault.
  const DeepTreeCase& c = GetParam();
  test_support::keep_inherited_descriptors_to_this_process();
  std::optional<Sandbox> sandbox;
  sandbox.emplace();
  bool private_tmpfs = can_mount_private_tmpfs(*sandbox);
  int levels = kLevelsInMemory;
  if (!private_tmpfs) {
    sandbox.reset();
    const test_support::SavedEnv tmpdir("TMPDIR");
    if (on_tmpfs("/dev/shm")) {
      testkit::set_env("TMPDIR", std::string_view("/dev/shm"));
    } else if (c.levels_on_disk == 0) {
      GTEST_SKIP() << "no tmpfs to build " << kLevelsInMemory
                   << " levels on in seconds: no mount namespace of the test's own (that needs "
                      "root, and a root directory that is a mount point, which a chroot's is "
                      "not), and /dev/shm is not a tmpfs";
    } else {
      levels = c.levels_on_disk;
    }
    sandbox.emplace();
  }
  sandbox->write_tool(envelope_then("perl -e 'chdir $ENV{HOME} or die; for (1.." +
                                    std::to_string(levels) +
                                    ") { mkdir \"d\" or die; chdir \"d\" or die }'"));
  std::vector<std::string> launcher = sandbox->reporting_survivors(c.limit);
  if (private_tmpfs) launcher = on_private_tmpfs(launcher);
  const CapturedRun run = sandbox->suite({only(STARTUP_CASE)}, launcher).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(test_support::without_the_notice_of_no_reaper(run.err).find("left"), std::string::npos)
      << run.err;
  expect_nothing_left(*sandbox, 1);
}

// A walk that keeps a descriptor a level fails past 64 levels; one that keeps
// a frame a level needs thousands under 1 MiB of stack.
INSTANTIATE_TEST_SUITE_P(
    Table, HomeDeeperThanTheLimits,
    testing::Values(DeepTreeCase{"few_descriptors", "ulimit -n 64", 300},
                    DeepTreeCase{"fewest_descriptors", kFewestDescriptors, 300},
                    DeepTreeCase{"small_stack", "ulimit -s 1024", 0}),
    [](const testing::TestParamInfo<DeepTreeCase>& info) { return std::string(info.param.name); });

// With no descriptor to spare, every case still passes and every home goes,
// the live record's too.
TEST(MisbehavingTool, EveryCasePassesWithTheFewestDescriptorsAndLeavesNothing) {
  test_support::keep_inherited_descriptors_to_this_process();
  const Sandbox sandbox;
  Command suite = sandbox.suite(
      {}, {"/bin/sh", "-c", std::string(kFewestDescriptors) + " && exec \"$@\"", "fewest"});
  suite.env("ZARN_BIN", kZarn);
  const CapturedRun run = suite.run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  for (const std::string_view name : CASE_NAMES) {
    EXPECT_EQ(verdict_of(run.out, name).result, "OK") << name << "\n" << run.out;
  }
  EXPECT_EQ(sandbox.leftovers(), "");
}

// A home that cannot be deleted leaves the case's outcome as it is: the
// verdict is on the tool, not on the clean-up. This tool takes away every
// descriptor that the suite does not hold between runs (the standard streams
// and its interrupt pipe; a run polls no more than five), so that the suite
// cannot even open the directory that holds the home.
TEST(MisbehavingTool, HomeThatCannotBeDeletedLeavesTheOutcomeAsItIs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit(1) to lower the suite's limit";
  const Sandbox sandbox;
  sandbox.write_tool("mkdir -p \"$HOME/a/b\"\nprlimit --pid $PPID --nofile=5");
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}).run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, WRAPPER_CASE).result, "OK") << run.out;
  // The home stays; the sandbox goes with the test.
  EXPECT_NE(sandbox.leftovers(), "");
}

// A TMPDIR that the suite may write and enter but not list (mode 0333), as an
// ordinary user meets it: deleting a home takes no listing of the directory
// that holds it.
TEST(MisbehavingTool, TmpdirThatCannotBeListedKeepsNoHome) {
  if (!testkit::detail::looks_in_unreadable_directories()) {
    GTEST_SKIP() << "this build opens the directory that holds a home for reading";
  }
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  const std::vector<std::string> launcher = sandbox.user_launcher();
  sandbox.write_tool("mkdir -p \"$HOME/cache/a\" && echo x > \"$HOME/cache/a/file\"");
  fs::permissions(sandbox.tmp(), fs::perms(0333));
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}, launcher).run();
  fs::permissions(sandbox.tmp(), fs::perms(0700));
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, WRAPPER_CASE).result, "OK") << run.out;
  expect_nothing_left(sandbox, 1);
}

// A tool run as root may mount a directory of the machine into its home. The
// deletion of the home must stop at the mount point: what lies under it is
// not the home's. A bind mount of the same file system has the same device,
// so only the mount id tells it apart: from statx() (Linux 5.8), else from a
// file handle, else from /proc/self/fdinfo; where none gives it, nothing of
// the home is entered. Each row takes the sources above it away from the
// suite.
struct MountIdCase {
  const char* name;
  const char* takes;  // kernel features taken away (kernel_feature_shim.cpp)
  const char* left;   // what stays of the home, sorted
};

void PrintTo(const MountIdCase& c, std::ostream* os) { *os << c.name; }

// Why the mount id cannot be had here the way `c` has the suite learn it,
// or "" when it can.
std::string missing_mount_id_source(const MountIdCase& c, const fs::path& dir) {
#ifndef __linux__
  (void)c;
  (void)dir;
  return "no mount ids on this system";
#else
  const std::string_view takes = c.takes;
  if (takes.empty()) {
    struct statx info {};
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
      return "statx() gives no mount id (Linux before 5.8)";
    }
  } else if (takes == "statx_mount_id") {
    union {
      struct file_handle handle;
      char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } buffer{};
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(AT_FDCWD, dir.c_str(), &buffer.handle, &mount, 0) != 0) {
      return std::string("the file system gives no file handles: ") + std::strerror(errno);
    }
  } else if (takes == "statx_mount_id,file_handles") {
    if (testkit::read_file_or_empty("/proc/self/fdinfo/0").find("mnt_id:") == std::string::npos) {
      return "/proc/self/fdinfo names no mount (Linux before 3.15, or no /proc)";
    }
  }
  return "";
#endif
}

class MountInsideTheHome : public testing::TestWithParam<MountIdCase> {};

// The suite and the tool run in a mount namespace of their own, so the mount
// is gone with them and touches nothing else.
TEST_P(MountInsideTheHome, IsLeftAloneWithWhatLiesUnderIt) {
  const MountIdCase& c = GetParam();
  if (!testkit::detail::tells_bind_mounts_apart()) {
    GTEST_SKIP() << "mounts are told apart here by their device alone";
  }
  const CapturedRun premise = Command("/usr/bin/unshare").arg("--mount").arg("true").run();
  if (premise.status != ExitStatus::exited(0)) {
    GTEST_SKIP() << "cannot make a mount namespace (needs root): " << premise.err;
  }
  const Sandbox sandbox;
  const std::string missing = missing_mount_id_source(c, sandbox.tmp());
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::write_file(sandbox.outside() / "precious", "mine");
  sandbox.write_tool(
      envelope_then("mkdir \"$HOME/cache\" && echo x > \"$HOME/file\" && "
                    "mount --bind '" +
                    sandbox.outside().native() + "' \"$HOME/cache\""));
  const CapturedRun run =
      sandbox
          .suite({only(STARTUP_CASE)},
                 without_features({"/usr/bin/unshare", "--mount", "--propagation", "private"},
                                  c.takes))
          .run();
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  EXPECT_EQ(verdict_of(run.out, STARTUP_CASE).result, "OK") << run.out;
  EXPECT_EQ(testkit::read_file_or_empty(sandbox.outside() / "precious"), "mine");
  EXPECT_EQ(left_in_the_homes(sandbox.tmp()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MountInsideTheHome,
    testing::Values(
        // The home stays as far as the mount point kept it: the mount point alone.
        MountIdCase{"statx_mount_id", "", "cache "},
        MountIdCase{"file_handle_mount_id", "statx_mount_id", "cache "},
        MountIdCase{"fdinfo_mount_id", "statx_mount_id,file_handles", "cache "},
        MountIdCase{"no_mount_id", "statx_mount_id,file_handles,fdinfo", "cache file "}),
    [](const testing::TestParamInfo<MountIdCase>& info) { return std::string(info.param.name); });

}  // namespace
