// Moving bytes between this process and a running child: its input written,
// both of its outputs drained into memory at the same time, its exit and this
// process's interrupts watched, all in one poll() loop on the caller's thread,
// so that neither side can stall on a full pipe.
#pragma once

#include <string_view>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/child_exit_posix.hpp"
#include "testkit/process/internal/child_group_posix.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {

// This process's ends of the child's three standard streams, non-blocking.
struct ChildStreams {
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

enum class PumpEnd {
  complete,     // the child has exited and both outputs are at their end
  held_open,    // the child exited kOutputGracePeriod ago; the open ends say which are held
  interrupted,  // an interrupt was recorded (see interrupt.hpp)
};

// Feeds `input` and then closes the input (at once when the child exits
// first), and appends what the child writes to `captured`'s out and err until
// one of PumpEnd's ends. The child's exit is learnt from `exit_fd`, or, when
// that is -1, by asking `child`. Throws std::system_error when an output
// cannot be captured whole: a read fails, or a stream outgrows
// capture_limit() or its memory.
PumpEnd pump(ChildStreams& streams, std::string_view input, int exit_fd, const ChildGroup& child,
             CapturedRun& captured);

}  // namespace testkit::detail
