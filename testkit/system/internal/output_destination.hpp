// What the name of an output file stands for (see output_file.hpp).
#pragma once

#include <filesystem>
#include <utility>

#ifdef _WIN32
#include "testkit/system/unique_handle_windows.hpp"
#else
#include "testkit/system/unique_fd_posix.hpp"
#endif

namespace testkit::detail {

#ifdef _WIN32
using OutputHandle = UniqueHandle;
#else
using OutputHandle = UniqueFd;
#endif

enum class OutputKind {
  absent,   // nothing there yet
  regular,  // a regular file
  other,    // a device, a FIFO, an open descriptor...
};

struct OutputDestination {
  OutputDestination(std::filesystem::path where, OutputKind what)
      : path(std::move(where)), kind(what) {}

  std::filesystem::path path;  // where the system found it, every link followed
  OutputKind kind;
  // POSIX: what the system opened for writing at the name, as it stands.
  OutputHandle opened;
  // An empty file that the system made where a link led nowhere, which goes
  // again unless the output takes its place.
  bool made = false;
};

// What `path` stands for, found by opening it for writing as the system
// opens a file. Throws std::system_error naming `path` where the system
// refuses (permissions, a link it does not follow, a running program) or
// cannot look (a link loop, a name too long).
OutputDestination output_destination(const std::filesystem::path& path);

// Opens the destination to be written in place, truncated where it is a
// file. Throws std::system_error naming `named` on failure.
OutputHandle open_in_place(OutputDestination& destination, const std::filesystem::path& named);

// Closes a written file: a failed close can mean lost data on some file
// systems, so it counts. Throws std::system_error naming `named`.
void close_written(OutputHandle& file, const std::filesystem::path& named);

// Removes the file that output_destination() made, if it is still that file.
void remove_made(const OutputDestination& destination) noexcept;

// The folder that holds `path`, "." for a bare name.
inline std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace testkit::detail
