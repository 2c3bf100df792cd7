/*
 * Bounds a captured stream: a reader fills room() and reports to commit(), and both throw once the
 * stream cannot be held whole.
 */
#include "testkit/process/internal/capture.hpp"

#include <algorithm>
#include <new>

#include "testkit/process/capture_error.hpp"

namespace testkit::detail {

std::span<char> CaptureSink::room(std::size_t wanted) {
  std::span<char> spare;
  try {
    spare = sink_.spare(wanted);
  } catch (const std::bad_alloc&) {
    // The size is copied here, before fail() empties the sink.
    fail(std::make_error_code(std::errc::not_enough_memory), sink_.size());
  }
  // With a limit of 100 and 98 bytes held, at most 3 are offered; commit() throws above the limit,
  // which keeps the subtraction from wrapping.
  return spare.first(std::min(spare.size(), limit_ - sink_.size() + 1));
}

void CaptureSink::commit(std::size_t read) {
  sink_.commit(read);
  if (sink_.size() > limit_) fail(CaptureErrc::too_large, limit_);
}

std::string CaptureSink::read_failure() const {
  return std::string("cannot read the child's ") + name_;
}

void CaptureSink::fail(std::error_code error, std::size_t captured) {
  sink_ = CaptureBuffer();
  throw std::system_error(error, std::string("cannot capture the child's ") + name_ + " beyond " +
                                     std::to_string(captured) + " bytes");
}

// Needs at least one open output; with neither it names standard error.
std::string held_open_message(bool out_open, bool err_open) {
  if (out_open && err_open) {
    return "cannot read the child's standard output and standard error to their end";
  }
  return std::string("cannot read the child's ") +
         (out_open ? "standard output" : "standard error") + " to its end";
}

}  // namespace testkit::detail
