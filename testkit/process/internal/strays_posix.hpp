// Processes that a run's child leaves behind outside its process group (a
// daemon that called setsid(), a double fork), which killing the group cannot
// reach. Where the system has a reaper facility, this process adopts them and
// sweeps them when no run is live; what that promises, and where
// the kernel cannot keep it, is in docs/robustness.md, and which systems have
// the facility in docs/platforms.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace testkit::detail {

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

}  // namespace testkit::detail
