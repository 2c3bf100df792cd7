// Keeping a child from this process's descriptors without closefrom().
//
// macOS closes every descriptor that the file actions do not hand the child
// when asked with POSIX_SPAWN_CLOEXEC_DEFAULT. POSIX has no such request, so
// elsewhere the child is kept only from descriptors marked close-on-exec, and
// every descriptor that the testkit opens is (O_CLOEXEC, F_DUPFD_CLOEXEC, and
// pipes marked at once, pipe_portable.cpp). The limit: a descriptor that some
// other part of this process opened without close-on-exec, or that this
// process inherited so, reaches the child. A write end of another run's pipe
// leaking so would at worst make that run wait out its grace period.
// Closing each possible descriptor by a file action instead would cost one
// action per number up to the descriptor limit, which can be a million.
#include <spawn.h>

#include "testkit/process/internal/spawn_posix.hpp"

namespace testkit::detail {

bool spawn_closes_inherited_descriptors() noexcept {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  return true;
#else
  return false;
#endif
}

int keep_other_descriptors(posix_spawn_file_actions_t* /*actions*/,
                           posix_spawnattr_t* attributes) noexcept {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  short flags = 0;
  if (const int rc = ::posix_spawnattr_getflags(attributes, &flags); rc != 0) return rc;
  return ::posix_spawnattr_setflags(attributes,
                                    static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
#else
  (void)attributes;
  return 0;
#endif
}

}  // namespace testkit::detail
