#include <windows.h>

#include "testkit/system/lock.hpp"

namespace testkit::detail {

// The field is an SRWLOCK in all but name: the same size and alignment, and
// SRWLOCK_INIT is all zeros.
static_assert(sizeof(SRWLOCK) == sizeof(void*));
static_assert(alignof(SRWLOCK) == alignof(void*));

void SlimLock::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

void SlimLock::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

}  // namespace testkit::detail
