// A child's exit on Linux: its pidfd turns readable when the child exits and
// stays so; the child stays unreaped. The system call is made directly: the
// <sys/pidfd.h> of glibc 2.36 declares pidfd_open() without C linkage.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "testkit/process/internal/child_exit_posix.hpp"

namespace testkit::detail {

ExitNotice::ExitNotice(pid_t child) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U))) {
  if (!fd_.is_open() && errno != ENOSYS) {
    throw std::system_error(errno, std::generic_category(), "cannot watch child");
  }
}

}  // namespace testkit::detail
