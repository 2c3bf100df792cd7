// Test support: whether a process that a test started has ended, read from
// /proc. A process that ended is gone, or a zombie that its new parent has not
// reaped yet (a container's first process may never reap). And which
// descriptors of this process a child would inherit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

// The one-letter state of /proc/<pid>/stat, or 0 when there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

inline bool process_ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Waits for the process to end: a killed process goes as soon as the kernel
// gets to it, which on a loaded machine is not at once. The bound is generous.
inline bool ends_soon(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A shell function for a child's script: `left_the_group PID` waits until the
// process PID has left the script's process group (by setsid() or a shell's
// job control), so that killing that group can no longer reach it. Field 5
// of /proc/<pid>/stat is the process group; the names of the processes
// involved hold no blank that would shift the fields.
inline constexpr std::string_view kShellLeftTheGroup =
    "left_the_group() {\n"
    "  pid=$1\n"
    "  until set -- $(cat /proc/$pid/stat 2>/dev/null) && [ \"$5\" != \"$$\" ]; do\n"
    "    sleep 0.01\n"
    "  done\n"
    "}\n";

// The descriptors of this process that a child would inherit: those without
// close-on-exec, beyond the standard streams.
inline std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// Marks close-on-exec every descriptor that this process would pass on: for a
// test that gives the suite no descriptor to spare, where the testkit's spawn
// cannot close what this process inherited (no closefrom()), those would
// reach the suite and take its room.
inline void keep_inherited_descriptors_to_this_process() {
  for (const int fd : inheritable_descriptors()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Clean-up for a test that failed: kills a process it started if it still
// runs the expected program.
inline void kill_if_running(pid_t pid, std::string_view command_name) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && name == command_name && !process_ended(pid)) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace test_support
