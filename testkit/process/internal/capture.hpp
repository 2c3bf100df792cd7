// The rules of capturing a child's outputs, the same on every system: how
// much of a stream is taken, when a stream fails the run and what a stream
// held open is called. The platform halves only move the bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <system_error>

#include "testkit/process/capture_buffer.hpp"

namespace testkit::detail {

// One output stream on its way into memory, read straight into `sink`. A
// stream that cannot be captured whole fails the run: a truncated text must
// never pass for the whole of it.
class CaptureSink {
 public:
  CaptureSink(const char* name, CaptureBuffer& sink, std::size_t limit) noexcept
      : name_(name), sink_(sink), limit_(limit) {}

  // Room for the next read, never more than one byte past the limit, so that
  // going over it is seen without reading on. Throws std::system_error when
  // the sink cannot grow.
  std::span<char> room(std::size_t wanted);
  // Takes `read` bytes written into room(); throws std::system_error once the
  // stream is over the limit.
  void commit(std::size_t read);

  // "cannot read the child's standard output", for a read that fails.
  std::string read_failure() const;

 private:
  // The captured bytes go first, so that the message can still be made.
  [[noreturn]] void fail(std::error_code error, std::size_t captured);

  const char* name_;
  CaptureBuffer& sink_;
  std::size_t limit_;
};

// What OutputHeldOpen says of the outputs that were still open when the run
// gave up on them.
std::string held_open_message(bool out_open, bool err_open);

}  // namespace testkit::detail
