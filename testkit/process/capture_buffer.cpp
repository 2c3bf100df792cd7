// What CaptureBuffer is on every system; how the block is obtained and grown is the
// system's own (capture_buffer_linux.cpp, capture_buffer_portable.cpp).
#include "testkit/process/capture_buffer.hpp"

#include <cstring>
#include <ostream>
#include <utility>

namespace testkit {

CaptureBuffer::CaptureBuffer(std::string_view copy) {
  // Returning before spare() means that an empty copy allocates nothing and data_ stays null.
  if (copy.empty()) return;
  const std::span<char> room = spare(copy.size());
  std::memcpy(room.data(), copy.data(), copy.size());
  // spare() may hand out more room than asked for, so size_ advances by the bytes copied, not by
  // room.size().
  commit(copy.size());
}

// The source is left null and zero, so its destructor doesn't release the block that moved here.
CaptureBuffer::CaptureBuffer(CaptureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

CaptureBuffer& CaptureBuffer::operator=(CaptureBuffer&& other) noexcept {
  // Without this check, self-assignment would release the very block it is meant to keep.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    populated_ = std::exchange(other.populated_, 0);
  }
  return *this;
}

CaptureBuffer::~CaptureBuffer() { release(); }

std::ostream& operator<<(std::ostream& out, const CaptureBuffer& bytes) {
  return out << bytes.view();
}

}  // namespace testkit
