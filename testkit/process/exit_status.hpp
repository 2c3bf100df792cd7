// How a child process ended.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace testkit {

class ExitStatus {
 public:
  static constexpr ExitStatus exited(std::uint32_t code) noexcept { return ExitStatus(code, 0); }
  // A death by signal; its code follows the shell's 128 + signal convention so
  // that it is never 0.
  static constexpr ExitStatus signaled(int signal) noexcept {
    return ExitStatus(128U + static_cast<std::uint32_t>(signal), signal);
  }

  std::uint32_t code() const noexcept { return code_; }
  int signal() const noexcept { return signal_; }  // 0 unless ended by a signal
  bool success() const noexcept { return signal_ == 0 && code_ == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  constexpr ExitStatus(std::uint32_t code, int signal) noexcept : code_(code), signal_(signal) {}

  std::uint32_t code_;
  int signal_;
};

// True when the process did not end by exiting of its own accord: by a signal
// on POSIX; on Windows, which has no signals, with an exit code that is an
// NTSTATUS error (both top bits set), as a crash, a failed start or Ctrl-C
// ends a process.
inline bool ended_abnormally(const ExitStatus& status) noexcept {
#ifdef _WIN32
  return (status.code() & 0xC0000000U) == 0xC0000000U;
#else
  return status.signal() != 0;
#endif
}

// The name that the system gives an abnormal end: "SIGSEGV" for a death by a
// signal on POSIX, "STATUS_ACCESS_VIOLATION" for an NTSTATUS error on Windows;
// empty for a normal end and for a status the system does not name.
std::string end_name(const ExitStatus& status);

// An abnormal end in words, for a sentence about the process: "died by a
// signal" on POSIX, where the diagnostic form names the signal; on Windows,
// where that form shows only a number, "died by an NTSTATUS error (NAME)",
// without the parenthesis for an error that has no name.
std::string death_words(const ExitStatus& status);

// The diagnostic form: "ExitStatus(code=3)", or "ExitStatus(signal=9 SIGKILL)".
// On Windows always the code alone and in decimal, an NTSTATUS error included
// ("ExitStatus(code=3221225477)"); a message that wants the error's name adds
// end_name() in its own words.
std::string to_string(const ExitStatus& status);
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

}  // namespace testkit
