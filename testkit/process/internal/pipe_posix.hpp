// Pipes for a child's standard streams and for waking a poll() loop.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec: a child gets only what its spawn
// actions hand it. Throws std::system_error.
Pipe make_pipe();

// Asks for a larger buffer, which means fewer wake-ups and system calls for a
// child that writes a lot. The system may refuse; then the default serves.
void enlarge_pipe(const UniqueFd& end) noexcept;

// Throws std::system_error.
inline void set_nonblocking(const UniqueFd& end) {
  const int flags = ::fcntl(end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make pipe non-blocking");
  }
}

}  // namespace testkit::detail
