// The console's writes watch the interrupt's wake pipe beside standard
// output: a write that waited on a full pipe would be restarted after the
// signal's handler (the handlers restart the system calls of code that knows
// nothing of them) and could wait for good.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "testkit/process/interrupt.hpp"
#include "testkit/runner/console_output.hpp"

namespace testkit {
namespace {

// At most this much goes in one write, so that a console that takes it all
// at once (a file) still lets an interrupt in between.
constexpr std::size_t kMostAtOnce = std::size_t{1} << 20;

// Waits until standard output takes bytes; false when an interrupt comes
// first. Once poll() says so, a pipe or a terminal takes at least some bytes
// without waiting, and a write that waits after taking some returns at the
// next signal with what it took.
bool console_takes_bytes() {
  for (;;) {
    pollfd fds[] = {{STDOUT_FILENO, POLLOUT, 0}, {InterruptGuard::wake_fd(), POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the write says what is wrong
    }
    if (fds[1].revents != 0 && InterruptGuard::woken()) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

bool write_console(std::string_view text) {
  // GoogleTest flushes its own lines, so this rarely has anything to write.
  if (!console_takes_bytes()) return false;
  std::fflush(stdout);
  while (!text.empty()) {
    if (!console_takes_bytes()) return false;
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), kMostAtOnce));
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return true;
    }
  }
  return true;
}

}  // namespace testkit
