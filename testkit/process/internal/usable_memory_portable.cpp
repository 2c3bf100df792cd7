// Where the system has no limit of its own beyond POSIX's.
#include "testkit/process/internal/usable_memory.hpp"
#include "testkit/process/internal/usable_memory_posix.hpp"

namespace testkit {

std::size_t detail::usable_memory() noexcept { return posix_memory_limits(); }

}  // namespace testkit
