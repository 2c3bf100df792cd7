// The names in the diagnostic form of an exit status (see exit_status.hpp),
// as each system has them.
#pragma once

#include <cstdint>
#include <string_view>

namespace testkit::detail {

#ifdef _WIN32
// The name of an NTSTATUS error code ("STATUS_ACCESS_VIOLATION"), or nothing
// for a code without one (ntstatus_name_windows.cpp).
std::string_view ntstatus_name(std::uint32_t code) noexcept;
#else
// The name of a signal without "SIG" ("KILL"), or nothing for a number the
// system does not name (signal_name_linux.cpp, signal_name_portable.cpp).
std::string_view signal_name(int signal) noexcept;
#endif

}  // namespace testkit::detail
