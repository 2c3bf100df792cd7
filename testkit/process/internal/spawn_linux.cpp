// The Linux part of starting a child: glibc closes the descriptors itself.
#include <spawn.h>
#include <unistd.h>

#include "testkit/process/internal/spawn_posix.hpp"

namespace testkit::detail {

bool spawn_closes_inherited_descriptors() noexcept { return true; }

int keep_other_descriptors(posix_spawn_file_actions_t* actions,
                           posix_spawnattr_t* /*attributes*/) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace testkit::detail
