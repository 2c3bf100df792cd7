// Notice of a child's exit that poll() can wait for beside the child's pipes,
// without reaping the child.
#pragma once

#include <sys/types.h>

#include "testkit/unique_fd_posix.hpp"

namespace testkit {

class ExitNotice {
 public:
  // Throws std::system_error when the system cannot watch the child.
  explicit ExitNotice(pid_t child);

  // poll() reports it readable once the child has exited.
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace testkit
