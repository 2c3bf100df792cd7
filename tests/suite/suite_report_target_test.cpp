// Where the suite's report goes: a target that cannot be written fails the
// run and stays as it was, and a report never replaces what its path names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/suite_run.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/system/unique_fd_posix.hpp"
#include "tests/support/system_probes.hpp"
#include "tests/support/unprivileged.hpp"
#endif

namespace {

using namespace suite_run;

// A report that cannot be written fails the run and leaves its target as it
// was: never a part of a report where a CI server looks for one.
struct UnwritableReport {
  const char* name;
  fs::path (*target)(const Sandbox& sandbox);
  std::vector<std::string> launcher;
};

void PrintTo(const UnwritableReport& report, std::ostream* out) { *out << report.name; }

std::string what_is_at(const fs::path& path) {
  if (fs::is_directory(path)) return "<directory>";
  if (!fs::exists(path)) return "<nothing>";
  return testkit::read_file(path);
}

// The names in `folder`, in order, or nothing when it is no folder.
std::set<fs::path> names_in(const fs::path& folder) {
  std::set<fs::path> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path());
  return names;
}

std::vector<UnwritableReport> unwritable_reports() {
  std::vector<UnwritableReport> table = {
      {"file_where_its_directory_should_be",
       [](const Sandbox& sandbox) { return sandbox.cwd() / "sentinel" / "r.json"; },
       {}},
      {"directory_at_the_target", [](const Sandbox& sandbox) { return sandbox.zarn_dir(); }, {}}};
#ifndef _WIN32
  // A full disk, as a file size limit of 512 bytes makes it.
  table.push_back({"disk_full_midway",
                   [](const Sandbox& sandbox) { return sandbox.report_file(); },
                   {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "limited"}});
#endif
  return table;
}

class SuiteUnwritableReport : public testing::TestWithParam<UnwritableReport> {};

TEST_P(SuiteUnwritableReport, FailsTheRunAndLeavesTheTargetAsItWas) {
  const UnwritableReport& report = GetParam();
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  const fs::path target = report.target(sandbox);
  if (fs::is_directory(target.parent_path()) && !fs::exists(target)) {
    testkit::write_file(target, "earlier report\n");
  }
  const std::string before = what_is_at(target);
  const std::set<fs::path> beside = names_in(target.parent_path());
  const std::string output = "--gtest_output=json:" + testkit::path_text(target);

  const testkit::CapturedRun run =
      sandbox.run(sandbox.suite_command({output}, "json", report.launcher));

  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out << run.err;
  EXPECT_THAT(run.err.str(),
              testing::HasSubstr(concat({SUITE_NAME, ": cannot write the report: "})));
  EXPECT_EQ(what_is_at(target), before);
  EXPECT_EQ(names_in(target.parent_path()), beside);
  EXPECT_EQ(sandbox.leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Reports, SuiteUnwritableReport, testing::ValuesIn(unwritable_reports()),
                         [](const testing::TestParamInfo<UnwritableReport>& info) {
                           return info.param.name;
                         });

#ifdef _WIN32
// The device is written into, as GoogleTest writes into it: no file takes its
// name, and an earlier report elsewhere is replaced whole, nothing beside it.
TEST(SuiteReportTarget, NulGetsTheReportAndAFileIsReplacedWhole) {
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  testkit::write_file(sandbox.report_file(), "earlier report\n");
  const std::set<fs::path> in_cwd = names_in(sandbox.cwd());

  const testkit::CapturedRun into_nul =
      sandbox.run(sandbox.suite_command({"--gtest_output=json:NUL"}));

  EXPECT_EQ(into_nul.status, ExitStatus::exited(0)) << into_nul.out << into_nul.err;
  EXPECT_EQ(into_nul.err.str(), "");
  EXPECT_EQ(names_in(sandbox.cwd()), in_cwd);
  EXPECT_EQ(testkit::read_file(sandbox.report_file()), "earlier report\n");
  EXPECT_EQ(sandbox.leftovers(), "");

  const testkit::CapturedRun into_file = sandbox.run_suite();

  EXPECT_EQ(into_file.status, ExitStatus::exited(0)) << into_file.out << into_file.err;
  EXPECT_EQ(sandbox.report().size(), std::size(auto_pick::CASE_NAMES));
  EXPECT_EQ(sandbox.leftovers(), "");
}
#endif

#ifndef _WIN32
// ---------------------------------------------------------------------------
// A report never replaces what its path names

// How a row's suite runs: as this process; as a user that file permissions
// apply to ("nobody" when this process is root); or as root in a mount
// namespace of its own whose /dev is a tmpfs holding a null device and the
// links that lead to descriptors, so that the machine's /dev is never touched.
enum class RunAs { self, unprivileged, root_with_own_dev };

struct TargetRow {
  const char* name;
  RunAs run_as;
  std::string target;  // in the row's folder, unless absolute
  void (*arrange)(const fs::path& folder);
  const char* script;  // the shell script that runs the suite ("$@"), $0 the folder
  bool listing;        // the suite lists its cases instead of running them
  const char* reader;  // a FIFO of the folder read without blocking, or ""
  int status;
  const char* message;  // after "cannot write the report: ", FOLDER the folder
  bool report_on_stdout;
  std::string afterwards;  // the folder afterwards, as folder_listing() lists it
};

void PrintTo(const TargetRow& row, std::ostream* out) { *out << row.name; }

// The folder of the rows that run with a /dev of their own.
const fs::path kOwnDev = "/dev";
const std::string kOwnDevListed = "--- /dev afterwards\n";

// Makes the /dev of a row's own mount namespace, runs the suite, then lists
// that /dev on standard error after kOwnDevListed, as folder_listing() would.
const std::string kOwnDevScript =
    "mount -t tmpfs -o mode=0755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 &&\n"
    "  ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/1 /dev/stdout || exit 125\n"
    "\"$@\"\nstatus=$?\n"
    "echo '--- /dev afterwards' >&2\n"
    "for entry in /dev/* /dev/.[!.]*; do\n"
    "  name=${entry#/dev/}\n"
    "  if [ -L \"$entry\" ]; then echo \"$name -> $(readlink \"$entry\")\"\n"
    "  elif [ -c \"$entry\" ]; then echo \"$name: character device\"\n"
    "  elif [ -p \"$entry\" ]; then echo \"$name: FIFO\"\n"
    "  elif [ -e \"$entry\" ]; then echo \"$name: other\"\n"
    "  fi\n"
    "done >&2\n"
    "exit $status\n";

// `script` run by /bin/sh in a mount namespace of its own, with the arguments
// that follow as "$@".
std::vector<std::string> in_own_mount_namespace(const std::string& script) {
  return {"/bin/sh", "-c",
          "exec unshare --mount --propagation private /bin/sh -c \"$0\" own-dev \"$@\"", script};
}

// Why the rows that need a /dev of their own cannot run here; nullopt when
// they can.
std::optional<std::string> own_dev_unavailable() {
  if (!test_support::privileged()) return "making a /dev of its own takes root";
  const std::vector<std::string> probe = in_own_mount_namespace(kOwnDevScript);
  testkit::Command command(probe.front());
  for (std::size_t i = 1; i < probe.size(); ++i) command.arg(probe[i]);
  const testkit::CapturedRun run = command.arg("true").run();
  if (run.status == ExitStatus::exited(0)) return std::nullopt;
  return "no mount namespace with a /dev of its own here: " + run.err.str();
}

// A file's content as a row shows it: "report" for a whole report of a run
// of every case, otherwise the content without its last line feed.
std::string content_shown(std::string_view content) {
  const nlohmann::json json = nlohmann::json::parse(content, nullptr, false);
  if (!json.is_discarded() && json.is_object() && json.value("name", "") == "AllTests" &&
      json.value("tests", std::size_t{0}) == std::size(auto_pick::CASE_NAMES)) {
    return "report";
  }
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return std::string(content);
}

// The permissions of a file, as " (mode 0604)", unless they are those that
// this process gives a new file.
std::string mode_shown(const fs::path& file) {
  static const mode_t kNewFileMode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || (info.st_mode & 07777) == kNewFileMode) return "";
  char shown[32];
  std::snprintf(shown, sizeof shown, " (mode %04o)", static_cast<unsigned>(info.st_mode & 07777));
  return shown;
}

// Each entry below `folder`, in order of name, with what it is: a link and
// its text, a directory, a FIFO, a device or a regular file and its content
// (and its permissions, where they are not a new file's).
void list_folder(const fs::path& folder, const fs::path& at, std::string& out) {
  std::vector<fs::path> entries;
  // A folder closed to this process (root opens any) shows as empty.
  std::error_code closed;
  for (const auto& entry : fs::directory_iterator(at, closed)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.lexically_relative(folder).native();
    switch (fs::symlink_status(entry).type()) {
      case fs::file_type::symlink:
        out += name + " -> " + fs::read_symlink(entry).native() + "\n";
        break;
      case fs::file_type::directory:
        out += name + "/\n";
        list_folder(folder, entry, out);
        break;
      case fs::file_type::fifo:
        out += name + ": FIFO\n";
        break;
      case fs::file_type::character:
        out += name + ": character device\n";
        break;
      case fs::file_type::regular:
        out += name + mode_shown(entry) + ": " + content_shown(testkit::read_file(entry)) + "\n";
        break;
      default:
        out += name + ": other\n";
    }
  }
}

std::string folder_listing(const fs::path& folder) {
  std::string listing;
  list_folder(folder, folder, listing);
  return listing;
}

// What can be read from `reader` now, without waiting.
std::string readable(const testkit::UniqueFd& reader) {
  std::string bytes;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(reader.get(), chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Whether the suite's standard output holds a report of its run, which
// GoogleTest's summary follows.
bool shows_a_report(std::string_view out) {
  const std::size_t start = out.find("\n{\n");
  const std::size_t end = out.find("\n}\n", start);
  return end != std::string_view::npos &&
         content_shown(out.substr(start + 1, end + 3 - (start + 1))) == "report";
}

std::string with_folder(std::string text, const fs::path& folder) {
  const std::size_t at = text.find("FOLDER");
  if (at != std::string::npos) text.replace(at, 6, folder.native());
  return text;
}

void make_fifo(const fs::path& path) {
  test_support::check(::mkfifo(path.c_str(), 0600), "cannot make the FIFO " + path.native());
}

// Every entry below `folder` handed over to `user`.
void hand_over_below(const fs::path& folder, const test_support::User& user) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    test_support::check(::lchown(entry.path().c_str(), user.uid, user.gid),
                        "cannot hand " + entry.path().native() + " over");
  }
}

const std::string kLongName = std::string(249, 'r') + ".json";  // 254 bytes

void nothing(const fs::path& /*folder*/) {}

void earlier_report(const fs::path& folder) {
  testkit::write_file(folder / "report.json", "earlier report\n");
}

void link_into_artifacts(const fs::path& folder) {
  fs::create_directory(folder / "artifacts");
  fs::create_symlink("artifacts/real.json", folder / "link.json");
}

const char* const kJustRun = "exec \"$@\"";

// The suite's standard output a pipe of the user's own, as a shell pipeline
// makes it: one that another user made cannot be opened again by its name.
const char* const kThroughOwnPipe =
    "exec 5>&1\nstatus=$({ { \"$@\"; echo $? >&6; } | cat >&5; } 6>&1)\nexit \"$status\"";

const std::string kOwnDevAfterwards =
    "fd -> /proc/self/fd\nnull: character device\nstdout -> /proc/self/fd/1\n";

const std::string kLongFolder(256, 'd');
const std::string kLongFolderMessage =
    "cannot examine FOLDER/" + kLongFolder + "/auto_pick_integration.json: File name too long";

// Runs a copy of the suite that reports into itself, and says afterwards
// whether the copy is still a program.
const char* const kCopyReportingIntoItself =
    "copy=\"$0/auto_pick_integration\"\ncp \"$1\" \"$copy\" && shift && \"$copy\" \"$@\"\n"
    "status=$?\nif head -c 4 \"$copy\" | grep -q ELF; then echo a program; else echo replaced; fi "
    ">\"$0/verdict\"\nrm -f \"$copy\"\nexit $status";

const TargetRow kTargetRows[] = {
    {"dev_null_as_root", RunAs::root_with_own_dev, "/dev/null", nothing, kJustRun, false, "", 0, "",
     false, kOwnDevAfterwards},
    {"dev_stdout_as_root", RunAs::root_with_own_dev, "/dev/stdout", nothing, kJustRun, false, "", 0,
     "", true, kOwnDevAfterwards},
    {"dev_stdout_unprivileged", RunAs::unprivileged, "/dev/stdout", nothing, kThroughOwnPipe, false,
     "", 0, "", true, ""},
    {"dev_fd_3_unprivileged", RunAs::unprivileged, "/dev/fd/3", nothing,
     "exec 3>\"$0/descriptor-3\" && exec \"$@\"", false, "", 0, "", false,
     "descriptor-3: report\n"},
    {"link_to_an_earlier_report", RunAs::self, "link.json",
     [](const fs::path& folder) {
       link_into_artifacts(folder);
       testkit::write_file(folder / "artifacts" / "real.json", "earlier report\n");
     },
     kJustRun, false, "", 0, "", false,
     "artifacts/\nartifacts/real.json: report\nlink.json -> artifacts/real.json\n"},
    {"link_leading_nowhere", RunAs::self, "link.json", link_into_artifacts, kJustRun, false, "", 0,
     "", false, "artifacts/\nartifacts/real.json: report\nlink.json -> artifacts/real.json\n"},
    // The report, a few kilobytes, fits in the FIFO's buffer until it is read.
    {"fifo_with_a_reader", RunAs::self, "pipe",
     [](const fs::path& folder) { make_fifo(folder / "pipe"); }, kJustRun, false, "pipe", 0, "",
     false, "pipe: FIFO\nread from pipe: report\n"},
    {"writable_report_in_a_read_only_folder", RunAs::unprivileged, "report.json",
     [](const fs::path& folder) {
       earlier_report(folder);
       fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
     },
     kJustRun, false, "", 0, "", false, "report.json: report\n"},
    {"name_of_254_bytes", RunAs::self, kLongName, nothing, kJustRun, false, "", 0, "", false,
     kLongName + ": report\n"},
    {"folders_not_made_yet", RunAs::self, "reports/today/report.json", nothing, kJustRun, false, "",
     0, "", false, "reports/\nreports/today/\nreports/today/report.json: report\n"},
    {"earlier_report_with_permissions_of_its_own", RunAs::self, "report.json",
     [](const fs::path& folder) {
       earlier_report(folder);
       fs::permissions(folder / "report.json",
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
     },
     kJustRun, false, "", 0, "", false, "report.json (mode 0604): report\n"},
    {"stale_partial_that_is_a_link", RunAs::self, "report.json",
     [](const fs::path& folder) {
       testkit::write_file(folder / "victim", "the victim's own\n");
       fs::create_symlink("victim", folder / "report.json.partial");
     },
     kJustRun, false, "", 0, "", false,
     "report.json: report\nreport.json.partial -> victim\nvictim: the victim's own\n"},
    // The reader keeps a suite that opens the FIFO from waiting for one.
    {"stale_partial_that_is_a_fifo", RunAs::self, "report.json",
     [](const fs::path& folder) { make_fifo(folder / "report.json.partial"); }, kJustRun, false,
     "report.json.partial", 0, "", false,
     "report.json: report\nreport.json.partial: FIFO\nread from report.json.partial: \n"},
    // A listing, since the limit would stop the files of the tool's runs too.
    {"file_size_limit", RunAs::self, "report.json", earlier_report, "ulimit -f 1 && exec \"$@\"",
     true, "", 1, "cannot write FOLDER/report.json: File too large", false,
     "report.json: earlier report\n"},
    // A folder that cannot be examined for the numbered file that "DIR/" asks
    // for fails the run before any case runs, naming the system's error.
    {"folder_that_is_a_link_loop", RunAs::self, "loop/",
     [](const fs::path& folder) { fs::create_symlink("loop", folder / "loop"); }, kJustRun, false,
     "", 1,
     "cannot examine FOLDER/loop/auto_pick_integration.json: Too many levels of symbolic links",
     false, "loop -> loop\n"},
    {"folder_with_a_name_longer_than_255_bytes", RunAs::self, kLongFolder + "/", nothing, kJustRun,
     false, "", 1, kLongFolderMessage.c_str(), false, ""},
    {"folder_below_one_that_may_not_be_searched", RunAs::unprivileged, "closed/reports/",
     [](const fs::path& folder) {
       fs::create_directory(folder / "closed");
       fs::permissions(folder / "closed", fs::perms::owner_read);
     },
     kJustRun, false, "", 1,
     "cannot examine FOLDER/closed/reports/auto_pick_integration.json: Permission denied", false,
     "closed/\n"},
    // A program that is running is never written, the suite itself least of
    // all, as GoogleTest's own open is refused.
    {"running_copy_of_the_suite_itself", RunAs::self, "auto_pick_integration", nothing,
     kCopyReportingIntoItself, false, "", 1,
     "cannot open FOLDER/auto_pick_integration for writing: Text file busy", false,
     "verdict: a program\n"},
};

class SuiteReportTarget : public testing::TestWithParam<TargetRow> {};

TEST_P(SuiteReportTarget, StaysWhatItIsAndGetsTheReportAsWithGoogleTest) {
  const TargetRow& row = GetParam();
  if (row.script == kCopyReportingIntoItself && !test_support::why_emulated().empty()) {
    GTEST_SKIP() << test_support::why_emulated() << ": the suite starts through a launcher of the "
                 << "build machine, and a copy of that is not the program that runs";
  }
  Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  fs::create_directory(sandbox.out());
  std::vector<std::string> launcher = {"/bin/sh", "-c", row.script, sandbox.out().native()};
  fs::path folder = sandbox.out();
  if (row.run_as == RunAs::root_with_own_dev) {
    if (const std::optional<std::string> reason = own_dev_unavailable()) GTEST_SKIP() << *reason;
    launcher = in_own_mount_namespace(kOwnDevScript);
    folder = kOwnDev;
  } else {
    row.arrange(folder);
  }
  if (row.run_as == RunAs::unprivileged && test_support::privileged()) {
    const std::optional<test_support::User> nobody = test_support::unprivileged_user();
    if (!nobody) GTEST_SKIP() << "running as root, with no user \"nobody\" to become";
    const std::string unreachable = sandbox.hand_over_to(*nobody);
    if (!unreachable.empty()) {
      GTEST_SKIP() << "user \"nobody\" cannot run the suite from the sandbox: " << unreachable;
    }
    hand_over_below(folder, *nobody);
    launcher.insert(launcher.begin(), test_support::build_paths::kAsUnprivilegedUser);
  }
  testkit::UniqueFd reader;
  if (*row.reader != '\0') {
    reader =
        testkit::UniqueFd(::open((folder / row.reader).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.is_open());
  }
  std::vector<std::string> args = {"--gtest_output=json:" + (folder / row.target).native()};
  if (row.listing) args.emplace_back("--gtest_list_tests");

  const testkit::CapturedRun run = sandbox.run(sandbox.suite_command(args, "json", launcher));

  std::string message = run.err.str();
  std::string afterwards;
  if (row.run_as == RunAs::root_with_own_dev) {
    const std::size_t listed = message.find(kOwnDevListed);
    ASSERT_NE(listed, std::string::npos) << message;
    afterwards = message.substr(listed + kOwnDevListed.size());
    message.erase(listed);
  } else {
    afterwards = folder_listing(folder);
  }
  if (reader.is_open()) {
    afterwards +=
        "read from " + std::string(row.reader) + ": " + content_shown(readable(reader)) + "\n";
  }
  EXPECT_EQ(run.status, ExitStatus::exited(row.status)) << run.out << run.err;
  EXPECT_EQ(message, *row.message == '\0' ? ""
                                          : concat({SUITE_NAME, ": cannot write the report: ",
                                                    with_folder(row.message, folder), "\n"}));
  EXPECT_EQ(afterwards, row.afterwards);
  EXPECT_EQ(shows_a_report(run.out.view()), row.report_on_stdout) << run.out;
  EXPECT_EQ(sandbox.leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Reports, SuiteReportTarget, testing::ValuesIn(kTargetRows),
                         [](const testing::TestParamInfo<TargetRow>& info) {
                           return std::string(info.param.name);
                         });

// Linux's fs.protected_symlinks at 1, the distributions' default, for as long
// as this object lives, and back to the value it had when the object goes.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() = default;
  ProtectedSymlinks(const ProtectedSymlinks&) = delete;
  ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;
  ~ProtectedSymlinks() {
    if (!previous_.empty()) set(previous_);
  }

  // Why the protection cannot be had here; "" once it is on.
  std::string enable() {
    if (!fs::exists(kSetting)) return concat({"no ", kSetting, " on this system"});
    const std::string current = testkit::read_file(kSetting);
    if (current == "1\n") return "";
    if (!set("1")) return concat({"cannot write ", kSetting, " here (", std::strerror(errno), ")"});
    previous_ = current;
    return "";
  }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

  static bool set(const std::string& value) {
    const testkit::UniqueFd file(::open(kSetting, O_WRONLY | O_CLOEXEC));
    return file.is_open() &&
           ::write(file.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size());
  }

  std::string previous_;
};

// A link that another user left in a sticky world-writable folder is one
// that the kernel does not follow for root: the report's open is refused as
// GoogleTest's is, and the file it points to stays as it was.
TEST(SuiteReportTarget, LinkThatTheKernelProtectsIsRefusedAndItsTargetKept) {
  if (!test_support::privileged()) GTEST_SKIP() << "the link must be another user's: needs root";
  const std::optional<test_support::User> nobody = test_support::unprivileged_user();
  if (!nobody) GTEST_SKIP() << "no user \"nobody\" to own the link";
  ProtectedSymlinks protection;
  if (const std::string reason = protection.enable(); !reason.empty()) GTEST_SKIP() << reason;
  Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});
  fs::create_directory(sandbox.out());
  const fs::path shared = sandbox.out() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path victim = sandbox.out() / "root-only.json";
  testkit::write_file(victim, "root's own\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = shared / "report.json";
  fs::create_symlink(victim, link);
  test_support::check(::lchown(link.c_str(), nobody->uid, nobody->gid),
                      "cannot hand the link over");

  const testkit::CapturedRun run =
      sandbox.run(sandbox.suite_command({"--gtest_output=json:" + link.native()}));

  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.out;
  EXPECT_EQ(run.err.str(),
            concat({SUITE_NAME, ": cannot write the report: cannot open ", link.native(),
                    " for writing: ", std::make_error_code(std::errc::permission_denied).message(),
                    "\n"}));
  EXPECT_EQ(testkit::read_file(victim), "root's own\n");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_listing(shared), "report.json -> " + victim.native() + "\n");
  EXPECT_EQ(sandbox.leftovers(), "");
}
#endif

}  // namespace
