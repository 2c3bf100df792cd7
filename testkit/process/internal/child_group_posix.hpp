// A child that leads a process group of its own, owned until it is reaped.
//
// The leader is never reaped before its group has been killed: while it is an
// unreaped zombie, its pid and its group id stay reserved, so a signal sent to
// either can only reach processes that the child started.
#pragma once

#include <sys/types.h>

#include "testkit/process/exit_status.hpp"

namespace testkit::detail {

class ChildGroup {
 public:
  explicit ChildGroup(pid_t leader) noexcept : leader_(leader) {}
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  // Left early, kills the whole group and reaps the leader.
  ~ChildGroup() { kill_all(); }

  pid_t leader() const noexcept { return leader_; }

  // Whether the leader has exited (or was taken by someone else's wait),
  // asked without waiting and without reaping.
  bool has_exited() const noexcept;

  // For a leader that has exited: kills whatever is left in its group, reaps
  // the leader and returns how it ended. Throws std::system_error when it
  // cannot be waited for.
  ExitStatus finish();

  // Kills every process of the group, the leader included, and reaps the
  // leader. Does nothing once the leader has been reaped, here or elsewhere.
  void kill_all() noexcept;

 private:
  pid_t leader_;  // -1 once reaped
};

// Keeps SIGCHLD at its default action while at least one of these lives in
// the process. A process that inherited SIGCHLD ignored (or SA_NOCLDWAIT) has
// its children reaped by the kernel, and then a child can be neither waited
// for nor safely signalled; the inherited action comes back when the last one
// goes. Safe to use from several threads at once.
class ChildSignalDefault {
 public:
  ChildSignalDefault();
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;
  ~ChildSignalDefault();
};

}  // namespace testkit::detail
