// Command::run() with the capture limit as a parameter.
#pragma once

#include <cstddef>

#include "testkit/process/command.hpp"

namespace testkit::detail {

// Command::run() with `limit` in place of capture_limit(). On POSIX a test
// gives a child process of its own a smaller machine (a memory limit) to see
// the limit at work; under wine, which ignores a job's memory limits, a test
// can only hand in a smaller limit.
CapturedRun run_capturing(const Command& command, std::size_t limit);

}  // namespace testkit::detail
