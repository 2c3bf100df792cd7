// Starting a child process that leads a process group of its own.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "testkit/process/command.hpp"

namespace testkit::detail {

// The descriptors that become the child's 0, 1 and 2.
struct ChildStdio {
  int in;
  int out;
  int err;
};

// Starts the command's program with `stdio` as its standard streams and no
// other descriptor of this process; with this process's environment as it is
// now, the command's overrides applied; with default signal dispositions and
// an empty signal mask; in a new session and process group whose id is the
// child's pid, so that nothing the child signals to its group reaches this
// process and no terminal of this process is the child's. Throws
// std::system_error when the child cannot be started, an existing file that
// cannot be executed included, naming the cause (start_failure_posix.hpp).
pid_t spawn_group_leader(const Command& command, const ChildStdio& stdio);

// Whether the child is kept from every descriptor of this process beyond its
// standard streams, those that some other part of this process opened without
// close-on-exec included. Where it is not, only this process's close-on-exec
// descriptors are kept from it (see spawn_portable.cpp).
bool spawn_closes_inherited_descriptors() noexcept;

// Keeps the child from this process's descriptors above its standard error,
// as far as the system allows: by a file action, or by a flag added to the
// attributes' flags (so it is called after they are set). Returns 0 or an
// error number. One definition per system: spawn_linux.cpp for Linux,
// spawn_portable.cpp elsewhere.
int keep_other_descriptors(posix_spawn_file_actions_t* actions,
                           posix_spawnattr_t* attributes) noexcept;

}  // namespace testkit::detail
