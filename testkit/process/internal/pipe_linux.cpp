// Pipes on Linux: pipe2() makes both ends close-on-exec at once, so no other
// thread's spawn can slip in between, and F_SETPIPE_SZ enlarges the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "testkit/process/internal/pipe_posix.hpp"

namespace testkit::detail {
namespace {

constexpr std::size_t kLargePipe = std::size_t{1} << 20;

}  // namespace

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create pipe");
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void enlarge_pipe(const UniqueFd& end) noexcept {
  ::fcntl(end.get(), F_SETPIPE_SZ, static_cast<int>(kLargePipe));
}

}  // namespace testkit::detail
