#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "testkit/system/files.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit {
namespace {

[[noreturn]] void throw_file_error(int error, const char* action,
                                   const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(),
                          std::string(action) + " " + path.native());
}

}  // namespace

void detail::write_all(int file, std::string_view bytes, const std::filesystem::path& path) {
  // A signal's handler runs only once a write returns, and a write to a file
  // returns only once it is done: in pieces, an interrupt (see
  // testkit/process/interrupt.hpp) waits for one piece at most.
  constexpr std::size_t kMostAtOnce = std::size_t{8} << 20;
  while (!bytes.empty()) {
    const ssize_t n = ::write(file, bytes.data(), std::min(bytes.size(), kMostAtOnce));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error(errno, "cannot write", path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.is_open()) throw_file_error(errno, "cannot create", path);
  detail::write_all(file.get(), bytes, path);
  // A failed close can mean lost data on some file systems, so it counts.
  if (::close(file.release()) != 0) throw_file_error(errno, "cannot close", path);
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) throw_file_error(errno, "cannot open", path);
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error(errno, "cannot read", path);
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace testkit
