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
// inherit an ignored signal. A signal that is handled already keeps its
// handler (the interrupt handlers of testkit/process/interrupt.hpp let such a
// write fail and still end the process for a SIGXFSZ that another process
// sends), and an ignored one stays so. Windows has no such signal.
class FileSizeLimitAsError {
 public:
#ifdef _WIN32
  FileSizeLimitAsError() = default;
#else
  FileSizeLimitAsError() {
    if (::sigaction(SIGXFSZ, nullptr, &previous_) != 0) return;
    if ((previous_.sa_flags & SA_SIGINFO) != 0 || previous_.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignoring_ = ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
  }
  // A SIGXFSZ raised meanwhile was discarded, not kept pending.
  ~FileSizeLimitAsError() {
    if (ignoring_) ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
#endif
  FileSizeLimitAsError(const FileSizeLimitAsError&) = delete;
  FileSizeLimitAsError& operator=(const FileSizeLimitAsError&) = delete;

#ifndef _WIN32
 private:
  struct sigaction previous_ {};
  bool ignoring_ = false;
#endif
};

}  // namespace testkit::detail
