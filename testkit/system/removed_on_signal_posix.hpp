// Files that a signal ending the process must not leave behind: a file made
// to take another's place once whole (output_file.hpp) would otherwise stay
// beside its target, under a name that nobody knows. The handlers of
// testkit/process/interrupt.hpp remove them before the process ends by such
// a signal, however suddenly: there is no unwinding to wait for then.
#pragma once

#include <cstddef>
#include <filesystem>

namespace testkit {

// Registers `path` for removal by an ending signal for as long as it lives.
// Throws std::length_error when more files than the registry holds are
// registered at once.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(std::filesystem::path path);
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
  // Once it returns, no handler looks at the path any more.
  ~RemovedOnSignal();

 private:
  // The handler reads the path's characters where they stand, so they stay
  // put for as long as the registration lives.
  const std::filesystem::path path_;
  std::size_t slot_;
};

// Removes every file registered now. Async-signal-safe: lock-free atomics and
// unlink() alone, for a signal handler.
void remove_files_registered_for_signals() noexcept;

}  // namespace testkit
