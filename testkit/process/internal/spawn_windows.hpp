// Starting a child process in a job object of its own.
#pragma once

#include <windows.h>

#include "testkit/process/command.hpp"
#include "testkit/system/unique_handle_windows.hpp"

namespace testkit::detail {

// The child and everything it starts belong to the job, as a process group
// does on POSIX: ending the job ends them all, and so does closing its last
// handle, which happens also when this process dies.
class Job {
 public:
  // Throws std::system_error.
  Job();

  HANDLE get() const noexcept { return handle_.get(); }
  // Ends every process in the job, each with exit code 1.
  void end_all() const noexcept;

 private:
  UniqueHandle handle_;
};

// The handles that become the child's standard input, output and error.
struct ChildStdio {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

// Starts the command's program with `stdio` as its standard handles and no
// other handle of this process; with a command line that the C runtime splits
// back into exactly the program and the arguments; with this process's
// environment as it is now, the command's overrides applied; without a
// console, so that no console event it generates reaches this process; and
// inside `job` before it runs its first instruction. The three handles are
// made inheritable. Returns the child's process handle. Throws
// std::system_error when the child cannot be started, an existing file that
// is not a program included.
UniqueHandle spawn_in_job(const Command& command, const Job& job, const ChildStdio& stdio);

}  // namespace testkit::detail
