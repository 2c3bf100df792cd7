// Processes that a run's child leaves behind outside its process group: a
// daemon that called setsid(), the second child of a double fork, a shell job
// under `set -m`. Killing the group cannot reach them, and once the child has
// exited they would be adopted by init and outlive the run.
//
// Where the system has a reaper facility (Linux: PR_SET_CHILD_SUBREAPER,
// FreeBSD: procctl(PROC_REAP_ACQUIRE)), this process takes that role when the
// first run starts, so that whatever the child leaves behind is adopted by
// this process instead; at the end of a run, after the child's group has been
// killed and the child reaped, everything the run left behind is killed and
// reaped, again and again until nothing is left (a process may fork while it
// is being killed). An adopted process carries no mark of the run it came
// from, so the sweep happens only when no other run is live, and the runs
// that ended meanwhile are swept with it. On Linux it takes only children of
// this process that were not its children when the first of those runs
// started: a child that this process started for its own purposes before is
// never touched, but one that some other part of it starts while a run is
// live is taken for a leftover. A leftover that forks as fast as it is killed
// is stopped first (see strays_linux.cpp), and after an interrupt the sweep
// goes on only a few steps more. Where /proc was mounted for an ancestor pid
// namespace, leftovers are found through the NSpid lines; where /proc does
// not show this process at all, nothing is swept, and that is said once on
// standard error. A leftover that SIGKILL does not end within a short bound
// (a frozen one) is named there and left. macOS has no such facility:
// there a process that leaves the child's group escapes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace testkit {

// One run, from before its child is started until after the child has been
// reaped. Safe to use from several threads at once.
class StrayReaper {
 public:
  StrayReaper();
  StrayReaper(const StrayReaper&) = delete;
  StrayReaper& operator=(const StrayReaper&) = delete;
  // Sweeps when no other run is live.
  ~StrayReaper();

  // The run's child, once started.
  void watch(pid_t leader);

  // Whether this system lets leftovers be swept at all.
  static bool sweeps() noexcept;
};

namespace detail {

// A child of this process, known by its pid and its start time (in the units
// of /proc), so that a pid handed out again is not taken for it.
struct OwnChild {
  pid_t pid;
  std::uint64_t start;
};

// What a sweep takes: the runs that ended since the last one.
struct UnsweptRuns {
  std::vector<OwnChild> own;  // this process's children when the first of them started
  std::vector<pid_t> leaders;
};

// The system's part, one definition per system: strays_linux.cpp,
// strays_freebsd.cpp, and strays_portable.cpp where there is no reaper. The
// calls are made one at a time, by the registry of runs (strays_posix.cpp).
bool can_reap() noexcept;
void become_reaper() noexcept;
std::vector<OwnChild> own_children();
void sweep(const UnsweptRuns& runs) noexcept;

// For tests that act between two steps of a sweep: when set, called before
// the sweep decides whether it goes on by another step (strays_linux.cpp).
inline void (*sweep_step)() = nullptr;

}  // namespace detail
}  // namespace testkit
