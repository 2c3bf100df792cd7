// Command's platform half (command.hpp): the form in which the environment
// overrides hold names and values, and the run. One file per system:
// command_posix.cpp, command_windows.cpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "testkit/process/command.hpp"

namespace testkit::detail {

// `text` (a variable's name or value, as `what` says) in the form the child's
// environment takes: the bytes on POSIX, UTF-16 on Windows, where anything
// but UTF-8 (or WTF-8) text throws std::invalid_argument.
Command::NativeString env_text(std::string_view text, const char* what);

// Command::run().
CapturedRun run(const Command& command);

#ifdef _WIN32
// Command::run() with `limit` in place of capture_limit(). Under wine, which
// ignores a job's memory limits, a test can only hand in a smaller limit.
CapturedRun run_capturing(const Command& command, std::size_t limit);
#else
// How a run learns that its child has exited.
enum class ExitWatch {
  descriptor,  // a descriptor that poll() reports, where the system has one (child_exit_posix.hpp)
  asking,      // asking the child's group every kExitCheckInterval, as without such a descriptor
};

// Command::run() learning of the child's exit by `watch`. Old kernels and
// valgrind offer no exit descriptor; a test takes the asking path here to see
// it on any system.
CapturedRun run_watching(const Command& command, ExitWatch watch);
#endif

}  // namespace testkit::detail
