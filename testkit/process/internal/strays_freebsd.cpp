// Leftovers on FreeBSD, which has a reaper of its own:
// procctl(PROC_REAP_ACQUIRE) makes this process adopt what the runs leave
// behind, and PROC_REAP_KILL with REAP_KILL_SUBTREE kills exactly the
// descendants of one run's child.
#include <signal.h>
#include <sys/procctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "testkit/process/internal/strays_posix.hpp"

namespace testkit::detail {
namespace {

// The pids of the reaper's own children that descend from `leader`: killed
// ones wait there to be reaped.
std::vector<pid_t> children_from(pid_t leader) {
  procctl_reaper_status status{};
  if (::procctl(P_PID, ::getpid(), PROC_REAP_STATUS, &status) != 0) return {};
  std::vector<procctl_reaper_pidinfo> infos(status.rs_descendants + 16);
  procctl_reaper_pids request{};
  request.rp_count = static_cast<unsigned>(infos.size());
  request.rp_pids = infos.data();
  if (::procctl(P_PID, ::getpid(), PROC_REAP_GETPIDS, &request) != 0) return {};
  std::vector<pid_t> pids;
  for (const procctl_reaper_pidinfo& info : infos) {
    if ((info.pi_flags & REAPER_PIDINFO_VALID) != 0 &&
        (info.pi_flags & REAPER_PIDINFO_CHILD) != 0 && info.pi_subtree == leader &&
        info.pi_pid != leader) {
      pids.push_back(info.pi_pid);
    }
  }
  return pids;
}

void reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void sweep_subtree(pid_t leader) {
  for (;;) {
    procctl_reaper_kill kill{};
    kill.rk_sig = SIGKILL;
    kill.rk_flags = REAP_KILL_SUBTREE;
    kill.rk_subtree = leader;
    ::procctl(P_PID, ::getpid(), PROC_REAP_KILL, &kill);
    const std::vector<pid_t> killed = children_from(leader);
    if (killed.empty()) return;
    for (const pid_t pid : killed) reap(pid);
  }
}

}  // namespace

bool can_reap() noexcept { return true; }

void become_reaper() noexcept { ::procctl(P_PID, ::getpid(), PROC_REAP_ACQUIRE, nullptr); }

std::vector<OwnChild> own_children() { return {}; }

void sweep(const UnsweptRuns& runs) noexcept {
  try {
    for (const pid_t leader : runs.leaders) sweep_subtree(leader);
  } catch (const std::bad_alloc&) {
    // Out of memory for the listing: what is left stays.
  }
}

}  // namespace testkit::detail
