// CaptureBuffer on Linux: an anonymous mapping that mremap() grows by moving page
// tables, never the data, so the peak memory of a capture stays at the bytes
// captured instead of twice that during a copy. Huge pages were measured and
// left out: on virtual machines their first faults cost more than they save.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "testkit/process/capture_buffer.hpp"

namespace testkit {
namespace {

constexpr std::size_t kMinCapacity = std::size_t{64} << 10;
// How far ahead of the data pages are mapped in one go, once the data has
// shown itself to be large; small outputs fault in only the pages they use.
constexpr std::size_t kPopulateAhead = std::size_t{2} << 20;
constexpr std::size_t kPopulateFrom = std::size_t{1} << 20;

std::size_t page_rounded(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void CaptureBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = populated_ = 0;
}

std::span<char> CaptureBuffer::spare(std::size_t min_free) {
  if (capacity_ - size_ < min_free) {
    const std::size_t wanted =
        page_rounded(std::max({kMinCapacity, 2 * capacity_, size_ + min_free}));
    void* grown = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                   : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  populate_through(size_ + min_free);
  return {data_ + size_, capacity_ - size_};
}

// Faulting pages in one at a time as reads fill them costs more than the
// copying itself; asking for them in batches of kPopulateAhead is several
// times cheaper, and never maps more than that beyond the data.
void CaptureBuffer::populate_through(std::size_t end) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (size_ < kPopulateFrom || end <= populated_) return;
  populated_ = std::max(populated_, page_rounded(size_));
  const std::size_t target = std::min(capacity_, page_rounded(end + kPopulateAhead));
  if (target > populated_ &&
      ::madvise(data_ + populated_, target - populated_, MADV_POPULATE_WRITE) == 0) {
    populated_ = target;
  }
#else
  (void)end;
#endif
}

}  // namespace testkit
