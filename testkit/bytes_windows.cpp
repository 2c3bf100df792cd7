// Bytes on Windows: one heap block grown by doubling. realloc() moves large
// blocks by remapping where it can; Windows is not where the capture's
// throughput is measured, so nothing cleverer is needed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

#include "testkit/bytes.hpp"

namespace testkit {
namespace {

constexpr std::size_t kMinCapacity = std::size_t{64} << 10;
// Far beyond any memory; keeps the doubling clear of overflow.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 62;

}  // namespace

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

void Bytes::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = populated_ = 0;
}

std::span<char> Bytes::spare(std::size_t min_free) {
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

// Windows commits heap pages as realloc() hands them out; there is nothing to
// populate ahead.
void Bytes::populate_through(std::size_t /*end*/) noexcept {}

std::ostream& operator<<(std::ostream& out, const Bytes& bytes) { return out << bytes.view(); }

}  // namespace testkit
