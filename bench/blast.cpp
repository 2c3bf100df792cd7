// A child for capture benchmarks: writes N bytes of ASCII lines to standard
// output and N to standard error at the same time, then exits 0. N is the
// first argument, or BLAST_BYTES when set, so that it can also stand in for a
// zarn that floods both streams and prints no envelope.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

void blast(int fd, std::size_t total, char letter) {
  std::string chunk;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += std::string(63, letter) + "\n";
  while (total > 0) {
    const std::size_t want = std::min(total, chunk.size());
    const ssize_t n = ::write(fd, chunk.data(), want);
    if (n <= 0) std::_Exit(1);
    total -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* size = std::getenv("BLAST_BYTES");
  if (size == nullptr) size = argc > 1 ? argv[1] : "0";
  const std::size_t bytes = std::strtoull(size, nullptr, 10);
  std::thread err([bytes] { blast(STDERR_FILENO, bytes, 'e'); });
  blast(STDOUT_FILENO, bytes, 'o');
  err.join();
  return 0;
}
