// Leftovers where the system has no reaper facility that the testkit uses
// (macOS, and Linux with AUTO_PICK_PORTABLE): nothing can be done, and a
// process that leaves the child's group escapes the run.
#include "testkit/process/internal/strays_posix.hpp"

namespace testkit::detail {

bool can_reap() noexcept { return false; }

void become_reaper() noexcept {}

std::vector<OwnChild> own_children() { return {}; }

void sweep(const UnsweptRuns& /*runs*/) noexcept {}

}  // namespace testkit::detail
