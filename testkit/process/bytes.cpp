// What Bytes is on every system; how the block is obtained and grown is the
// system's own (bytes_linux.cpp, bytes_portable.cpp).
#include "testkit/process/bytes.hpp"

#include <cstring>
#include <ostream>
#include <utility>

namespace testkit {

Bytes::Bytes(std::string_view copy) {
  if (copy.empty()) return;
  const std::span<char> room = spare(copy.size());
  std::memcpy(room.data(), copy.data(), copy.size());
  commit(copy.size());
}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    populated_ = std::exchange(other.populated_, 0);
  }
  return *this;
}

Bytes::~Bytes() { release(); }

std::ostream& operator<<(std::ostream& out, const Bytes& bytes) { return out << bytes.view(); }

}  // namespace testkit
