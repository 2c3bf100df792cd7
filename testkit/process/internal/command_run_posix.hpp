// Command::run() with the way it learns of the child's exit as a parameter.
#pragma once

#include "testkit/process/command.hpp"

namespace testkit::detail {

// How a run learns that its child has exited.
enum class ExitWatch {
  descriptor,  // a descriptor that poll() reports, where the system has one (child_exit_posix.hpp)
  asking,      // asking the child's group every kExitCheckInterval, as without such a descriptor
};

// Command::run() learning of the child's exit by `watch`. Old kernels and
// valgrind offer no exit descriptor; a test takes the asking path here to see
// it on any system.
CapturedRun run_watching(const Command& command, ExitWatch watch);

}  // namespace testkit::detail
