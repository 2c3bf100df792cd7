// What the name of an output file stands for (see output_file.hpp).
#pragma once

#include <filesystem>

namespace testkit::detail {

enum class OutputKind {
  absent,   // nothing there yet
  regular,  // a regular file
  other,    // a device, a FIFO, an open descriptor, a directory...
};

struct OutputDestination {
  std::filesystem::path path;  // with every link followed
  OutputKind kind;
};

// What `path` stands for, with its links followed as the system follows them
// when it opens a file. A name that cannot be looked at is given as it is,
// absent or other, so that the attempt to write it says why.
OutputDestination output_destination(const std::filesystem::path& path);

// The folder that holds `path`, "." for a bare name.
inline std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace testkit::detail
