// Notice of a child's exit that poll() can wait for beside the child's pipes,
// without reaping the child. Where the system offers no such descriptor, the
// owner asks ChildGroup::has_exited() every kExitCheckInterval instead.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {

inline constexpr std::chrono::milliseconds kExitCheckInterval{10};

class ExitNotice {
 public:
  // Throws std::system_error when the system cannot watch the child.
  explicit ExitNotice(pid_t child);

  // poll() reports it readable once the child has exited; -1 when the system
  // offers no such descriptor (an old kernel, or valgrind).
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace testkit::detail
