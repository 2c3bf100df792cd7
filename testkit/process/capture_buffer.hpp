// An owned, growable run of bytes for captured output, which can be hundreds
// of megabytes: it grows in place without copying what it holds, and only the
// pages actually written occupy memory.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace testkit {

class CaptureBuffer {
 public:
  CaptureBuffer() noexcept = default;
  explicit CaptureBuffer(std::string_view copy);
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  CaptureBuffer(CaptureBuffer&& other) noexcept;
  CaptureBuffer& operator=(CaptureBuffer&& other) noexcept;
  ~CaptureBuffer();

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Implicit on purpose: captured output goes wherever text is read.
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  // Room for at least `min_free` more bytes after the end; write into it, then
  // commit() what was written. Throws std::bad_alloc when no room can be had.
  std::span<char> spare(std::size_t min_free);
  void commit(std::size_t written) noexcept { size_ += written; }

  friend bool operator==(const CaptureBuffer& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  void release() noexcept;
  void populate_through(std::size_t end) noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t populated_ = 0;  // pages below this offset are mapped in already
};

std::ostream& operator<<(std::ostream& out, const CaptureBuffer& bytes);

}  // namespace testkit
