// Leftovers on Linux: this process is a child subreaper, so what a run leaves
// behind becomes its child. Children are listed by /proc/self/task/*/children
// and known by their start time, in clock ticks since boot as /proc gives it.
//
// A child of this process cannot be reaped by anyone else (this process does
// not reap at random), so while waitid() still finds it unreaped its pid is
// reserved for it and a signal sent to that pid reaches it and nothing else.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/process/internal/strays.hpp"
#include "testkit/system/files.hpp"

namespace testkit::detail {
namespace {

void append_pids(std::string_view text, std::vector<pid_t>& pids) {
  while (!text.empty()) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error == std::errc()) pids.push_back(pid);
    const std::size_t next = text.find(' ', static_cast<std::size_t>(end - text.data()));
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + 1);
  }
}

// The children of every thread of this process: adopted ones go to whichever
// thread the kernel picks.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    append_pids(read_file_or_empty(std::string("/proc/self/task/") + task->d_name + "/children"),
                pids);
  }
  ::closedir(tasks);
  return pids;
}

// Field 22 of /proc/<pid>/stat, or nothing when it cannot be read.
std::optional<std::uint64_t> start_time(pid_t pid) {
  const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks and parentheses itself.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const char* begin = stat.data() + at + 1;
  if (std::from_chars(begin, stat.data() + stat.size(), ticks).ec != std::errc()) {
    return std::nullopt;
  }
  return ticks;
}

bool is_unreaped_child(pid_t pid) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

bool has_children() noexcept {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

void reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
}

// Kills the leftovers found now and reaps them; returns how many there were.
std::size_t kill_leftovers(std::uint64_t since) {
  std::vector<pid_t> killed;
  for (const pid_t pid : children_of_this_process()) {
    if (!is_unreaped_child(pid)) continue;
    const std::optional<std::uint64_t> started = start_time(pid);
    if (!started || *started < since) continue;
    ::kill(pid, SIGKILL);
    killed.push_back(pid);
  }
  // What a killed process had started is adopted before it can be reaped,
  // and so is in the next listing.
  for (const pid_t pid : killed) reap(pid);
  return killed.size();
}

}  // namespace

bool can_reap() noexcept { return true; }

void become_reaper() noexcept { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::uint64_t run_start_mark() noexcept {
  // /proc gives start times in ticks of the boot-time clock, rounded down.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000U;
}

void sweep(const UnsweptRuns& runs) noexcept {
  // The usual run leaves nothing, and this process has no other child.
  if (!has_children()) return;
  try {
    while (kill_leftovers(runs.earliest_start) != 0) {
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the listing: what is left stays.
  }
}

}  // namespace testkit::detail
