// Why a program could not be started, in words that send the reader to the
// cause rather than to the system's bare error.
#pragma once

#include <filesystem>

namespace testkit::detail {

// Throws std::system_error for starting `program` having failed with the
// system's `error` (an errno value): "cannot start <program>", then, where
// that is the cause, that its file system is mounted noexec, or that the file
// exists but its interpreter line ("#!...", a carriage return at its end
// shown) names nothing that can be run ("bad interpreter"); then ": " and the
// system's text for `error`.
[[noreturn]] void throw_start_failure(const std::filesystem::path& program, int error);

}  // namespace testkit::detail
