// Test support, preloaded into the suite: a read() from a pipe whose bytes
// hold the marker fails with EIO instead, as a failing device would. The
// marker lets a scripted tool choose which of its streams fails. The shim
// takes itself out of the environment as it loads, so that the suite's
// children run without it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kMarker = "<read-fails-here>";

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction real_read() {
  static const auto real = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
  return real;
}

bool is_pipe(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

[[gnu::constructor]] void leave_the_environment() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  const ssize_t n = real_read()(fd, buffer, size);
  if (n > 0 && is_pipe(fd) &&
      std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(n))
              .find(kMarker) != std::string_view::npos) {
    errno = EIO;
    return -1;
  }
  return n;
}
