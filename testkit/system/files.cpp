#include "testkit/system/files.hpp"

#include <system_error>

namespace testkit {

std::string read_file_or_empty(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    // Missing, gone while it was read, or not to be read: nothing.
    return {};
  }
}

}  // namespace testkit
