// A child's exit where the system offers no descriptor for it: none is made,
// and the pump asks the child's group every kExitCheckInterval instead (see
// pump_posix.hpp). That costs up to one interval of latency per run, and keeps
// every other behaviour of a run as it is with a descriptor: a SIGCHLD
// handler would be process-wide state that the caller may own, and a
// self-pipe written from it would be one more descriptor to keep from the
// child.
#include "testkit/process/internal/child_exit_posix.hpp"

namespace testkit::detail {

ExitNotice::ExitNotice(pid_t /*child*/) {}

}  // namespace testkit::detail
