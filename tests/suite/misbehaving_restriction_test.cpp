// The suite's process under a restriction (umask, file size limit), and the
// descriptors it hands to the tool.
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

#include "testkit/process/internal/spawn_posix.hpp"
#include "testkit/text/concat.hpp"
#include "tests/support/misbehaving_tool.hpp"

namespace {

using namespace misbehaving_tool;

// ---------------------------------------------------------------------------
// The live-record case under a restriction of the suite's process

// The tool reads the record that the suite planted for it; one that cannot
// read it announces auto-pick, which the case refuses.
const std::string kToolReadingTheRecord =
    testkit::concat({"record=\"$LUMO_HOME/zarnery/", auto_pick::CLEAR_RECORD_ID,
                     "/info.json\"\n"
                     "{ [ -r \"$record\" ] && cat \"$record\" >/dev/null; } || "
                     "printf '%s\\n' 'cannot read the record <lumo-live-auto-pick>'"});

// The live-record case's failure where the record cannot be written whole.
const std::string kRecordTooLarge =
    testkit::concat({"test set-up failed: cannot write HOME/zarnery/", auto_pick::CLEAR_RECORD_ID,
                     "/info.json: File too large"});

struct Restriction {
  const char* name;
  const char* shell;  // sets the restriction before the suite runs
  int status;
  const char* result;           // of the live-record case
  const char* message;          // its failure, HOME standing for its home
  std::size_t pids;             // that the tool records
  bool raises_sigxfsz = false;  // the system's, for a write of the suite's own
};

void PrintTo(const Restriction& r, std::ostream* os) { *os << r.name; }

// Under ThreadSanitizer, whose handler stands before the suite's, the
// system's SIGXFSZ for a write of the suite's own ends the suite: the suite's
// handler cannot tell it there from one sent from outside. The builds without
// it run the row.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kOwnSigxfszUnseen =
    "under ThreadSanitizer the suite cannot tell the system's SIGXFSZ from one sent";
#else
constexpr const char* kOwnSigxfszUnseen = nullptr;
#endif

class RestrictedSuite : public testing::TestWithParam<Restriction> {};

// `message` with the path of the home below `tmp` shown as HOME.
std::string with_home_named(std::string message, const fs::path& tmp) {
  const std::string folder = tmp.native() + "/";
  constexpr std::size_t kHomeName = std::string_view(".tmpXXXXXX").size();
  const std::size_t at = message.find(folder);
  if (at != std::string::npos) message.replace(at, folder.size() + kHomeName, "HOME");
  return message;
}

// As an ordinary user where the test runs as root, whom no permission binds.
TEST_P(RestrictedSuite, EndsTheCaseAsItShouldAndLeavesNothing) {
  const Restriction& r = GetParam();
  if (r.raises_sigxfsz && kOwnSigxfszUnseen != nullptr) GTEST_SKIP() << kOwnSigxfszUnseen;
  Sandbox sandbox;
  const std::string no_ordinary_user = sandbox.run_as_an_ordinary_user();
  if (!no_ordinary_user.empty()) GTEST_SKIP() << no_ordinary_user;
  sandbox.write_tool(kToolReadingTheRecord);
  // The tool appends to its records under the suite's umask.
  const fs::path pids = sandbox.records() / "pids";
  testkit::write_file(pids, "");
  fs::permissions(pids, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec));
  std::vector<std::string> launcher = sandbox.user_launcher();
  launcher.insert(launcher.end(),
                  {"/bin/sh", "-c", std::string(r.shell) + " && exec \"$@\"", "restricted"});

  const CapturedRun run = sandbox.suite({only(CLEAR_CASE)}, launcher).run();

  EXPECT_EQ(run.status, ExitStatus::exited(r.status)) << run.out << run.err;
  const Verdict verdict = verdict_of(run.out, CLEAR_CASE);
  EXPECT_EQ(verdict.result, r.result) << run.out;
  if (*r.message != '\0') {
    EXPECT_EQ(with_home_named(verdict.message, sandbox.tmp()), r.message);
  }
  expect_nothing_left(sandbox, r.pids);
}

INSTANTIATE_TEST_SUITE_P(Table, RestrictedSuite,
                         testing::Values(
                             // The home and the record's folders are the suite's own, made with
                             // the modes that the tool needs whatever the umask.
                             Restriction{"umask_777", "umask 777", 0, "OK", "", 1},
                             // The record's write fails with the system's error; nothing ends the
                             // suite before it deletes the home.
                             Restriction{"file_size_limit_0", "ulimit -f 0", 1, "FAILED",
                                         kRecordTooLarge.c_str(), 0, true}),
                         [](const testing::TestParamInfo<Restriction>& info) {
                           return std::string(info.param.name);
                         });

// Every descriptor that the suite holds while a case runs is close-on-exec:
// the testkit's spawn passes on only the three it names, but any other way
// of starting a program would pass on every descriptor without the flag.
TEST(MisbehavingTool, SuiteHoldsNoInheritableDescriptorBesideItsStandardStreams) {
  const Sandbox sandbox;
  sandbox.write_tool("grep -H '^flags' /proc/$PPID/fdinfo/* > \"${RECORD%/*}/flags\"");
  const CapturedRun run = sandbox.suite({only(WRAPPER_CASE)}).run();
  ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  // One line a descriptor: "/proc/<pid>/fdinfo/<fd>:flags:\t<octal flags>".
  const std::string listing = testkit::read_file(sandbox.records() / "flags");
  // Where the spawn cannot close what it does not know of, the suite holds
  // what this process holds inheritable too, which is not the suite's doing.
  const std::set<int> inherited = testkit::detail::spawn_closes_inherited_descriptors()
                                      ? std::set<int>{}
                                      : test_support::inheritable_descriptors();
  std::string inheritable;
  std::size_t descriptors = 0;
  for (std::size_t start = 0; start < listing.size(); ++descriptors) {
    const std::size_t end = listing.find('\n', start);
    const std::string line = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    const int fd = std::stoi(line.substr(line.find("fdinfo/") + 7));
    const unsigned long flags = std::stoul(line.substr(line.rfind('\t') + 1), nullptr, 8);
    if (fd > STDERR_FILENO && (flags & O_CLOEXEC) == 0 && !inherited.contains(fd)) {
      inheritable += line + "\n";
    }
  }
  EXPECT_GT(descriptors, 3U) << listing;
  EXPECT_EQ(inheritable, "");
}

}  // namespace
