// What TempDir is on every system; where it is made and how it is deleted is
// the system's own (temp_dir_posix.cpp, temp_dir_windows.cpp).
#include "testkit/system/temp_dir.hpp"

#include <utility>

namespace testkit {

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), keep_(other.keep_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    keep_ = other.keep_;
  }
  return *this;
}

TempDir::~TempDir() { release(); }

// Also how an interrupted case's home goes (see testkit/process/interrupt.hpp).
void TempDir::release() noexcept {
  try {
    remove();
  } catch (...) {
    // What stays, stays.
  }
}

}  // namespace testkit
