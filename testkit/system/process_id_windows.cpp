/*
 * Widens the DWORD from GetCurrentProcessId() to 64 bits, which loses nothing.
 */
#include <windows.h>

#include "testkit/system/process_id.hpp"

namespace testkit {

std::uint64_t own_process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace testkit
