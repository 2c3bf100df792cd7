// Whole-file reads and writes.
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

}  // namespace testkit
