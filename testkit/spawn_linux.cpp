// The Linux part of starting a child: glibc closes the descriptors itself.
#include <spawn.h>

#include "testkit/spawn.hpp"

namespace testkit::detail {

int add_close_from(posix_spawn_file_actions_t* actions, int lowest) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

}  // namespace testkit::detail
