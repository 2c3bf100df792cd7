// The name of a file that is written whole before it takes another's place.
#pragma once

#include <filesystem>

namespace testkit::detail {

// A new name in the folder of `target`: a dot, the start of the target's
// name, for whoever finds one that a killed process left, then 64 random
// bits, so that nobody can make the file first, and ".tmp". It is at most 55
// characters long, within the limit of every file system that takes names of
// that length, whatever the length of the target's name.
std::filesystem::path temporary_name_beside(const std::filesystem::path& target);

}  // namespace testkit::detail
