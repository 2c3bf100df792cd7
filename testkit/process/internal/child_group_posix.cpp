#include "testkit/process/internal/child_group_posix.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace testkit::detail {
namespace {

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

// Returns the wait status, or -1 with errno set.
int reap(pid_t pid, int& status) noexcept {
  int rc;
  while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return rc;
}

// What waitid() says of the leader without waiting or reaping: -1 when it is
// no child of this process any more (someone else's wait took it), else its
// pid once it has exited, or 0 while it runs.
pid_t leader_state(pid_t leader) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return -1;
  }
  return info.si_pid;
}

// Kills the group, and the leader by pid in case it left its group (setsid),
// but only while the leader is still this process's unreaped child: only then
// are its pid and group id reserved for what the child started.
void kill_group_of(pid_t leader) noexcept {
  if (leader_state(leader) < 0) return;
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
}

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// The action of SIGCHLD that the process had before the first of the
// ChildSignalDefault objects alive changed it.
struct ChildSignal {
  std::mutex mutex;
  int users = 0;
  struct sigaction inherited {};
  bool changed = false;
};

ChildSignal& child_signal() {
  static ChildSignal state;
  return state;
}

}  // namespace

bool ChildGroup::has_exited() const noexcept {
  // A leader that someone else's wait took is gone as well; finish() says so.
  return leader_state(leader_) != 0;
}

ExitStatus ChildGroup::finish() {
  kill_group_of(leader_);
  int status = 0;
  const int rc = reap(leader_, status);
  const int error = errno;
  leader_ = -1;
  if (rc < 0) throw std::system_error(error, std::generic_category(), "cannot wait for child");
  return decode_wait_status(status);
}

void ChildGroup::kill_all() noexcept {
  if (leader_ <= 0) return;
  kill_group_of(leader_);
  int ignored_status = 0;
  reap(leader_, ignored_status);
  leader_ = -1;
}

ChildSignalDefault::ChildSignalDefault() {
  ChildSignal& state = child_signal();
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (state.users++ > 0) return;
  ::sigaction(SIGCHLD, nullptr, &state.inherited);
  state.changed = ignored(state.inherited) || (state.inherited.sa_flags & SA_NOCLDWAIT) != 0;
  if (state.changed) {
    struct sigaction waitable = state.inherited;
    if (ignored(waitable)) waitable.sa_handler = SIG_DFL;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &waitable, nullptr);
  }
}

ChildSignalDefault::~ChildSignalDefault() {
  ChildSignal& state = child_signal();
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (--state.users > 0 || !state.changed) return;
  ::sigaction(SIGCHLD, &state.inherited, nullptr);
  state.changed = false;
}

}  // namespace testkit::detail
