// Where the file size limit stops a write: on POSIX the system ends the
// process by SIGXFSZ unless the signal is ignored.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace testkit::detail {

// While it lives, a write that the file size limit stops fails with EFBIG,
// which the writer reports, instead of ending the process with its output cut
// short. Only for that while: the programs the process starts later would
// inherit an ignored signal. Windows has no such signal.
class FileSizeLimitAsError {
 public:
#ifdef _WIN32
  FileSizeLimitAsError() = default;
#else
  FileSizeLimitAsError() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_);
  }
  // A SIGXFSZ raised meanwhile was discarded, not kept pending.
  ~FileSizeLimitAsError() { ::sigaction(SIGXFSZ, &previous_, nullptr); }
#endif
  FileSizeLimitAsError(const FileSizeLimitAsError&) = delete;
  FileSizeLimitAsError& operator=(const FileSizeLimitAsError&) = delete;

#ifndef _WIN32
 private:
  struct sigaction previous_ {};
#endif
};

}  // namespace testkit::detail
