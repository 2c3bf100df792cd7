/*
 * Moves whole files through Win32 handles, one bounded piece per call, until the bytes run out or
 * a read returns none. Reading and writing open through the same helper, and a call that fails
 * ends in an exception naming the path. The write loop only borrows its handle, so closing stays
 * with the caller.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "testkit/system/files.hpp"
#include "testkit/system/internal/write_all.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "testkit/system/win32_error_windows.hpp"

namespace testkit {
namespace {

// One WriteFile or ReadFile call moves at most a DWORD's worth of bytes.
constexpr std::size_t kChunk = std::size_t{1} << 20;

[[noreturn]] void throw_file_error(const char* action, const std::filesystem::path& path) {
  throw_last_error(std::string(action) + " " + path_text(path));
}

// Without FILE_SHARE_WRITE the open fails while another handle has the file open for writing, and
// nobody can open it for writing while this handle lives.
UniqueHandle open_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

void detail::write_all(HANDLE file, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // The minimum is taken before the cast, which would drop the high bits of a size past 4 GiB.
    // 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const auto size = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    if (::WriteFile(file, bytes.data(), size, &written, nullptr) == 0) {
      throw_file_error("cannot write", path);
    }
    bytes.remove_prefix(written);
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!file.is_open()) throw_file_error("cannot create", path);
  // CREATE_ALWAYS has already emptied an existing file, so a failure here does not bring its old
  // content back.
  detail::write_all(file.get(), bytes, path);
  // A failed close can mean lost data on some file systems, so it counts.
  if (::CloseHandle(file.release()) == 0) throw_file_error("cannot close", path);
}

std::string read_file(const std::filesystem::path& path) {
  const UniqueHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file.is_open()) throw_file_error("cannot open", path);
  std::string bytes;
  std::string chunk(std::size_t{64} << 10, '\0');
  for (;;) {
    DWORD read = 0;
    if (::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr) ==
        0) {
      throw_file_error("cannot read", path);
    }
    // A successful read of zero bytes is the end of the file.
    if (read == 0) return bytes;
    bytes.append(chunk, 0, read);
  }
}

}  // namespace testkit
