// Whole-file writes.
#pragma once

#include <filesystem>
#include <string_view>

namespace testkit {

// Creates or truncates `path`, writes all of `bytes` and closes it. Throws
// std::system_error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
