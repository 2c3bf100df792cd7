// Writing all of a buffer to an open file, for the files that write whole
// files (files.hpp, output_file.hpp).
#pragma once

#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testkit::detail {

// Writes all of `bytes` to `file`, from its current position. Throws
// std::system_error naming `path` on failure.
#ifdef _WIN32
void write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path);
#else
void write_all(int file, std::string_view bytes, const std::filesystem::path& path);
#endif

}  // namespace testkit::detail
