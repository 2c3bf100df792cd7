// Test support, preloaded into the suite: the first write() into a file whose
// name ends in SIGNAL_ON_WRITE_SUFFIX first sends the suite the signal
// numbered SIGNAL_ON_WRITE_SIGNAL, so that the signal meets the suite at a
// chosen moment of its work, such as writing a report. The shim takes itself
// and its settings out of the environment as it loads, so that the suite's
// children run without them.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction real_write() {
  static const auto real = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
  return real;
}

// Plain storage, set before any dynamic initialisation could run.
char suffix[256] = "";
int signal_number = 0;
std::atomic<bool> sent{false};

[[gnu::constructor]] void take_the_settings() {
  if (const char* value = std::getenv("SIGNAL_ON_WRITE_SUFFIX")) {
    std::snprintf(suffix, sizeof suffix, "%s", value);
  }
  if (const char* value = std::getenv("SIGNAL_ON_WRITE_SIGNAL")) signal_number = std::atoi(value);
  ::unsetenv("SIGNAL_ON_WRITE_SUFFIX");
  ::unsetenv("SIGNAL_ON_WRITE_SIGNAL");
  ::unsetenv("LD_PRELOAD");
}

bool names_the_file(int fd) {
  if (suffix[0] == '\0') return false;
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  return n > 0 && std::string_view(name, static_cast<std::size_t>(n)).ends_with(suffix);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  if (signal_number != 0 && !sent.load() && names_the_file(fd) && !sent.exchange(true)) {
    ::kill(::getpid(), signal_number);
  }
  return real_write()(fd, buffer, size);
}
