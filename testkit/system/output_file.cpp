#include "testkit/system/output_file.hpp"

#include "testkit/system/files.hpp"
#include "testkit/system/internal/file_size_limit.hpp"
#include "testkit/system/internal/new_file.hpp"
#include "testkit/system/internal/output_destination.hpp"
#include "testkit/system/internal/temporary_name.hpp"
#include "testkit/system/path_text.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The attempts at a new name: another process has to guess 64 random bits to
// take one first.
constexpr int kMostNames = 8;

// Makes `file` beside the destination; false when writing in place may do
// where it could not be made.
bool make_beside(detail::NewFile& file, const fs::path& destination) {
  for (int attempt = 1;; ++attempt) {
    switch (file.create(detail::temporary_name_beside(destination))) {
      case detail::Creation::made:
        return true;
      case detail::Creation::refused:
        return false;
      case detail::Creation::name_taken:
        if (attempt < kMostNames) continue;
        break;
      case detail::Creation::failed:
        break;
    }
    file.throw_creation_error("cannot create a file beside " + path_text(destination));
  }
}

// Writes a regular file, or one not there yet, whole; false when it is to be
// written in place.
bool replace_whole(const detail::OutputDestination& destination, const fs::path& path,
                   std::string_view bytes) {
  if (destination.kind == detail::OutputKind::absent) {
    fs::create_directories(detail::folder_of(destination.path));
  }
  detail::NewFile file;
  if (!make_beside(file, destination.path)) return false;
  file.write(destination, bytes, path);
  return file.replace(destination, path);
}

}  // namespace

void write_output_file(const fs::path& path, std::string_view bytes) {
  [[maybe_unused]] const detail::FileSizeLimitAsError file_size_errors;
  const detail::OutputDestination destination = detail::output_destination(path);
  if (destination.kind != detail::OutputKind::other && replace_whole(destination, path, bytes)) {
    return;
  }
  write_file(path, bytes);
}

}  // namespace testkit
