/*
 * Asks getpid() at each call, so a forked child reports its own number.
 */
#include <unistd.h>

#include "testkit/system/process_id.hpp"

namespace testkit {

std::uint64_t own_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace testkit
