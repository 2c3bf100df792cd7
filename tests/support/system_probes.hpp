// Test support for POSIX systems: what a test needs of the system that the
// build cannot tell, probed at run time, once per process. Each probe says
// why the system lacks it, or nothing where it has it. The usual system that
// lacks them is qemu's user-mode emulation, under which a cross build's tests
// run (the arm64 preset).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/strays_posix.hpp"
#include "testkit/system/unique_fd_posix.hpp"

extern char** environ;

namespace test_support {

// The exit status of a child that this process started, reaped here.
inline int reaped_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Why this process runs under user-mode emulation, or "": the kernel shows
// it another processor than the build machine's own programs see. Where that
// is so, the real-time signals of this process are numbered apart from those
// of the build machine's programs (qemu keeps two for itself), and qemu adds
// a line of its own to the standard error of a program that a signal kills
// with a core dump.
inline std::string why_emulated() {
  static const std::string reason = [] {
    utsname own{};
    if (::uname(&own) != 0 || ::access("/bin/uname", X_OK) != 0) return std::string();
    const testkit::CapturedRun machine = testkit::Command("/bin/uname").arg("-m").run();
    std::string_view seen = machine.out.view();
    if (seen.ends_with('\n')) seen.remove_suffix(1);
    if (!machine.status.success() || seen == own.machine) return std::string();
    return "this program runs emulated: it sees a " + std::string(own.machine) +
           " processor, the build machine's own programs " + std::string(seen);
  }();
  return reason;
}

// Why leftovers of a run are not swept here, or "". The build may have no
// way to, or the system may refuse what the sweep rests on: qemu's user-mode
// emulation refuses the child subreaper, so the sweep needs a real kernel.
// Probed in a forked copy, so that this process does not become a subreaper
// for it.
inline std::string why_leftovers_are_not_swept() {
  if (!testkit::detail::StrayReaper::sweeps()) return "this build has no way to sweep leftovers";
#ifdef __linux__
  static const std::string reason = [] {
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno);
    if (probe < 0)
      return "cannot fork to probe the child subreaper: " + std::string(std::strerror(errno));
    const int status = reaped_status(probe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    const std::string error = WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "killed";
    return "this system refuses the child subreaper that the sweep rests on (" + error +
           "), as qemu's user-mode emulation does: the sweep is tested on a real kernel only";
  }();
  return reason;
#else
  return "";
#endif
}

// Why posix_spawn() here does not report a program that cannot be executed
// as its own error, or "". qemu's user-mode emulation runs the spawned child
// as a copy that shares no memory with this process, so the failure reaches
// this process only as the child's exit status.
inline std::string why_failed_starts_are_exit_statuses() {
  static const std::string reason = [] {
    char program[] = "/dev/null";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return std::string();
    const int status = reaped_status(pid);
    return "posix_spawn() here starts /dev/null, which cannot be executed, and reports only "
           "the child's exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           ", as under qemu's user-mode emulation: a failed start is tested on a real kernel only";
  }();
  return reason;
}

// `err`, a program's standard error, without the notice that the testkit
// gives once in a process where the system refuses the child subreaper
// (qemu's user mode): the rest is what a real kernel would show. Where the
// system has the subreaper, `err` as it is, so that the notice there still
// fails whatever it reaches.
inline std::string without_the_notice_of_no_reaper(std::string_view err) {
  std::string kept(err);
  if (why_leftovers_are_not_swept().empty()) return kept;
  constexpr std::string_view kNotice =
      "testkit: processes that a run leaves behind outside its process group are not swept: "
      "this process cannot become their reaper (";
  for (std::size_t at = kept.find(kNotice); at != std::string::npos; at = kept.find(kNotice, at)) {
    const std::size_t end = kept.find('\n', at);
    kept.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return kept;
}

// Why this program cannot execute a fresh copy of itself, as a death test in
// the "threadsafe" style does, or "". qemu's user mode hands a program that
// the emulated one executes to the kernel, which runs only its own machine's
// programs unless binfmt_misc names an interpreter for the others. Probed
// with a copy that lists no test.
inline std::string why_this_program_cannot_execute_itself() {
  static const std::string reason = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return "cannot make a pipe to probe a fresh copy of this program: " +
             std::string(std::strerror(errno));
    }
    testkit::UniqueFd read_end(ends[0]);
    testkit::UniqueFd write_end(ends[1]);
    const pid_t probe = ::fork();
    if (probe == 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      char program[] = "/proc/self/exe";
      char list[] = "--gtest_list_tests";
      char none[] = "--gtest_filter=-*";
      char* argv[] = {program, list, none, nullptr};
      ::execv(program, argv);
      const int error = errno;
      (void)!::write(write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (probe < 0) {
      return "cannot fork to probe a fresh copy of this program: " +
             std::string(std::strerror(errno));
    }
    write_end.close();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    reaped_status(probe);
    if (got != static_cast<ssize_t>(sizeof error)) return std::string();
    return "this program cannot execute a fresh copy of itself (execv: " +
           std::string(std::strerror(error)) +
           "): the kernel runs only its own machine's programs, as under qemu's user-mode "
           "emulation without binfmt_misc: a death test in a fresh copy runs on a real kernel "
           "only";
  }();
  return reason;
}

// Why `program` of this build cannot list its tests in an address space of
// `bytes`, or "". Under qemu's user mode the limit binds the emulator too,
// whose own code buffer alone takes more than a small limit: the programs
// that it runs then cannot start at all.
inline std::string why_cannot_start_in_an_address_space_of(std::size_t bytes,
                                                           const std::string& program) {
  const testkit::CapturedRun run =
      testkit::Command("/bin/sh")
          .arg("-c")
          .arg("ulimit -v " + std::to_string(bytes >> 10) + R"( && exec "$0" --gtest_list_tests)")
          .arg(program)
          .run();
  if (run.status.success()) return "";
  return "a program of this build cannot start in an address space of " + std::to_string(bytes) +
         " bytes here, as under qemu's user-mode emulation, whose own buffers count against the "
         "limit: " +
         run.err.str();
}

}  // namespace test_support
