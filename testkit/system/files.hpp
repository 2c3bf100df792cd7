// Whole-file reads and writes, with the system's own calls and no streams:
// the suite reads small files at start-up (the cgroup's memory limit), where
// streams would cost more than the rest of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// Creates or truncates `path`, writes all of `bytes` and closes it. Throws
// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`, byte for byte. Throws std::system_error naming
// the path on failure.
std::string read_file(const std::filesystem::path& path);

// The whole content of `path`, or nothing when it cannot be opened or read to
// its end: for the system's own files (/proc, /sys), which may be missing or
// vanish while they are read.
std::string read_file_or_empty(const std::filesystem::path& path);

}  // namespace testkit
