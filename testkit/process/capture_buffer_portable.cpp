// CaptureBuffer on any POSIX system, and on Windows: a heap block that realloc()
// grows to twice its size, so appending stays amortised constant time. Without mremap() a
// growth may copy what is held, and the peak memory of a capture is then up
// to the old block and the new one together; the allocator maps large blocks
// lazily, so only the pages written occupy memory.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "testkit/process/capture_buffer.hpp"

namespace testkit {
namespace {

constexpr std::size_t kMinCapacity = std::size_t{64} << 10;
// Far beyond any memory; keeps the doubling clear of overflow.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 62;

}  // namespace

void CaptureBuffer::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = populated_ = 0;
}

std::span<char> CaptureBuffer::spare(std::size_t min_free) {
  if (capacity_ - size_ < min_free) {
    if (min_free > kMaxCapacity - size_) throw std::bad_alloc();
    const std::size_t wanted =
        std::max({kMinCapacity, std::min(2 * capacity_, kMaxCapacity), size_ + min_free});
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  return {data_ + size_, capacity_ - size_};
}

}  // namespace testkit
