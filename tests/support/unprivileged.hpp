// Test support: a user that file permissions apply to, for the tests that
// must meet them although they run as root (as in a container, say). Such a
// test drops to "nobody": in a forked copy of itself, or by starting its
// program through the as_unprivileged_user launcher.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include "testkit/process/command.hpp"
#include "testkit/process/exit_status.hpp"
#include "tests/support/build_paths.hpp"

namespace test_support {

struct User {
  uid_t uid;
  gid_t gid;
};

// Whether permissions would not apply to this process: it runs as root.
inline bool privileged() { return ::geteuid() == 0; }

// The user to drop to; nullopt where the system has none.
inline std::optional<User> unprivileged_user() {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return User{nobody->pw_uid, nobody->pw_gid};
}

inline void check(int result, const std::string& what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

// Makes `directories` the user's and lets the user pass through `root`, which
// holds them, to reach them.
inline void hand_over(const std::filesystem::path& root,
                      std::initializer_list<std::filesystem::path> directories, const User& user) {
  check(::chmod(root.c_str(), 0711), "cannot open " + root.native() + " to other users");
  for (const std::filesystem::path& directory : directories) {
    check(::chown(directory.c_str(), user.uid, user.gid),
          "cannot hand " + directory.native() + " over");
  }
}

// A copy of `program` in `folder` (made here) that any user may run. The
// build tree may lie where only its owner can enter: a clone under /root, or
// in a home directory, which Debian makes 0700. The test programs carry their
// C++ runtime, so the program alone is enough.
inline std::filesystem::path copy_for_everyone(const std::filesystem::path& program,
                                               const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  check(::chmod(folder.c_str(), 0755), "cannot open " + folder.native() + " to other users");
  std::filesystem::path copy = folder / program.filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  check(::chmod(copy.c_str(), 0755), "cannot let other users run " + copy.native());
  return copy;
}

// Why the user whom the as_unprivileged_user launcher becomes cannot run the
// test program `copy` (asked to list its tests), or "" when it can. A failure
// is one whatever it says: an emulator that cannot open the program it runs
// may end without a word.
inline std::string why_the_user_cannot_run(const std::filesystem::path& copy) {
  const testkit::CapturedRun premise =
      testkit::Command(build_paths::kAsUnprivilegedUser).arg(copy).arg("--gtest_list_tests").run();
  if (premise.status == testkit::ExitStatus::exited(0)) return "";
  return "listing its tests ended with " + testkit::to_string(premise.status) +
         (premise.err.empty() ? std::string() : ": " + premise.err.str());
}

// Makes this process the user for good: no supplementary groups, the user's
// group, the user's id, real, effective and saved alike.
inline void become(const User& user) {
  check(::setgroups(0, nullptr), "cannot drop the supplementary groups");
  check(::setgid(user.gid), "cannot take group " + std::to_string(user.gid));
  check(::setuid(user.uid), "cannot become user " + std::to_string(user.uid));
}

}  // namespace test_support
