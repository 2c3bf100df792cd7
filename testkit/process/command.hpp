// The description of one child process, and what running it captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/process/capture_buffer.hpp"
#include "testkit/process/capture_error.hpp"
#include "testkit/process/exit_status.hpp"

namespace testkit {

struct CapturedRun {
  ExitStatus status = ExitStatus::exited(0);
  CaptureBuffer out;
  CaptureBuffer err;
};

#ifdef _WIN32
// Windows compares variable names ordinally and without regard to letter case
// (CompareStringOrdinal with its case folding), so "HOME" and "home" are one.
struct EnvNameLess {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept;
};
#else
// POSIX compares variable names byte for byte.
using EnvNameLess = std::less<>;
#endif

// How long Command::run() waits, once the child has exited, for its outputs
// to reach their end. Only a process that the child left behind can hold them
// open: without a bound, a tool that leaves a daemon behind would hang the
// run for as long as the daemon lives. The wait lets a leftover that is
// finishing its last writes finish them; after it, the run kills what is
// left and throws OutputHeldOpen, whose message gives this figure.
inline constexpr std::chrono::seconds kOutputGracePeriod{2};

class Command {
 public:
  // Variable names and values as the system holds them: bytes on POSIX,
  // UTF-16 on Windows.
  using NativeString = std::filesystem::path::string_type;
  using EnvOverrides = std::map<NativeString, std::optional<NativeString>, EnvNameLess>;

  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  // Environment overrides: the last operation on a name wins.
  Command& env(std::string_view name, std::string_view value);
  // Passes the path's native string as it is, with no conversion to text.
  Command& env_path(std::string_view name, const std::filesystem::path& native);
  Command& env_remove(std::string_view name);
  // Standard input: copied from a view the caller keeps, or taken over.
  Command& input(std::string_view bytes);
  Command& input(std::string&& bytes);

  // Runs the program to its end with all three standard streams piped: writes
  // the input and closes it (a child that does not read it is no error),
  // drains standard output and standard error at the same time, and waits for
  // the child without a time limit. Once the child has exited its outputs
  // have kOutputGracePeriod to reach their end. The child leads a process
  // group of its own; whatever is left in that group when the run ends is
  // killed.
  //
  // Throws std::system_error when the child cannot be started (an existing
  // file that cannot be executed included) or waited for, or when an output
  // cannot be captured whole: a read fails, a stream outgrows
  // capture_limit() or its memory, or OutputHeldOpen. An interrupt (see
  // interrupt.hpp) kills the child's group and ends the run by
  // InterruptGuard::stop().
  CapturedRun run() const;

  const std::filesystem::path& program() const noexcept { return program_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  // nullopt marks a removal.
  const EnvOverrides& env_overrides() const noexcept { return env_; }
  const std::optional<std::string>& input_bytes() const noexcept { return input_; }

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  EnvOverrides env_;
  std::optional<std::string> input_;
};

}  // namespace testkit
