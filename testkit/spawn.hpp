// Starting a child process that leads a process group of its own.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "testkit/command.hpp"

namespace testkit {

// The descriptors that become the child's 0, 1 and 2.
struct ChildStdio {
  int in;
  int out;
  int err;
};

// Starts the command's program with `stdio` as its standard streams and no
// other descriptor of this process; with this process's environment as it is
// now, the command's overrides applied; with default signal dispositions and
// an empty signal mask; in a new process group whose id is the child's pid, so
// that nothing the child signals to its group reaches this process. Throws
// std::system_error when the child cannot be started, an existing file that
// cannot be executed included.
pid_t spawn_group_leader(const Command& command, const ChildStdio& stdio);

namespace detail {

// Adds "close every descriptor from `lowest` up" to the spawn actions, so that
// descriptors some other part of this process opened without close-on-exec do
// not leak into the child. Returns 0 or an error number. One definition per
// system: spawn_linux.cpp.
int add_close_from(posix_spawn_file_actions_t* actions, int lowest) noexcept;

}  // namespace detail
}  // namespace testkit
