// Prefaulting on Linux: madvise(MADV_POPULATE_WRITE), which kernels before 5.14
// refuse; then the pages fault in as they are written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "testkit/text/internal/prefault.hpp"

namespace testkit::detail {

void prefault(std::string& out, std::size_t size) noexcept {
#if defined(MADV_POPULATE_WRITE)
  constexpr std::size_t kWorthIt = std::size_t{1} << 20;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* const data = out.data();
  // Whole pages only: from the first page boundary inside the buffer.
  const std::size_t head = (page - reinterpret_cast<std::uintptr_t>(data) % page) % page;
  const std::size_t whole = size > head ? (size - head) / page * page : 0;
  if (whole > 0) ::madvise(data + head, whole, MADV_POPULATE_WRITE);
#else
  (void)out;
  (void)size;
#endif
}

}  // namespace testkit::detail
