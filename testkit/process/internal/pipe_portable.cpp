// Pipes on any POSIX system: pipe() and then FD_CLOEXEC on each end, as
// macOS has no pipe2(), and the buffer keeps the system's size.
//
// Between pipe() and fcntl() the ends are inheritable. A child that another
// thread starts in that window could keep a write end open, and the run whose
// pipe it is would then see its output held open: the pump gives up after the
// grace period and says so, so the leak can delay a run but never hang it or
// pass off a truncated output as whole. Children that the testkit starts
// itself never inherit them on macOS (spawn_portable.cpp asks for
// POSIX_SPAWN_CLOEXEC_DEFAULT there), and the testkit makes pipes and starts
// children from the thread that runs the command, one after the other.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "testkit/process/internal/pipe_posix.hpp"

namespace testkit::detail {
namespace {

void set_close_on_exec(const UniqueFd& end) {
  const int flags = ::fcntl(end.get(), F_GETFD);
  if (flags < 0 || ::fcntl(end.get(), F_SETFD, flags | FD_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create pipe");
  }
}

}  // namespace

Pipe make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create pipe");
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  set_close_on_exec(pipe.read);
  set_close_on_exec(pipe.write);
  return pipe;
}

// POSIX has no way to resize a pipe; the reads simply come in smaller pieces.
void enlarge_pipe(const UniqueFd& /*end*/) noexcept {}

}  // namespace testkit::detail
