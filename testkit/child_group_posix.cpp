#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "testkit/child_group.hpp"

namespace testkit {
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

}  // namespace

bool ChildGroup::has_exited() const noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == leader_;
}

ExitStatus ChildGroup::finish() {
  ::kill(-leader_, SIGKILL);
  int status = 0;
  const int rc = reap(leader_, status);
  const int error = errno;
  // Reaped, or lost to someone else's wait: either way the pid is no longer
  // this owner's to signal.
  leader_ = -1;
  if (rc < 0) throw std::system_error(error, std::generic_category(), "cannot wait for child");
  return decode_wait_status(status);
}

void ChildGroup::kill_all() noexcept {
  if (leader_ <= 0) return;
  // The leader may have left its group (setsid), so it is killed by pid too.
  ::kill(-leader_, SIGKILL);
  ::kill(leader_, SIGKILL);
  int ignored = 0;
  reap(leader_, ignored);
  leader_ = -1;
}

namespace {

std::mutex child_signal_mutex;
int child_signal_users = 0;         // guarded by child_signal_mutex
struct sigaction inherited_action;  // guarded by child_signal_mutex
bool child_signal_changed = false;  // guarded by child_signal_mutex

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

ChildSignalDefault::ChildSignalDefault() {
  const std::lock_guard<std::mutex> lock(child_signal_mutex);
  if (child_signal_users++ > 0) return;
  ::sigaction(SIGCHLD, nullptr, &inherited_action);
  child_signal_changed =
      ignored(inherited_action) || (inherited_action.sa_flags & SA_NOCLDWAIT) != 0;
  if (child_signal_changed) {
    struct sigaction waitable = inherited_action;
    if (ignored(waitable)) waitable.sa_handler = SIG_DFL;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &waitable, nullptr);
  }
}

ChildSignalDefault::~ChildSignalDefault() {
  const std::lock_guard<std::mutex> lock(child_signal_mutex);
  if (--child_signal_users > 0 || !child_signal_changed) return;
  ::sigaction(SIGCHLD, &inherited_action, nullptr);
  child_signal_changed = false;
}

}  // namespace testkit
