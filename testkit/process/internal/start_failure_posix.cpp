// The system says "No such file or directory" for a script whose interpreter
// is missing, although the script is there, and "Permission denied" for a
// file of mode 0755 on a file system mounted noexec. Both send a user to look
// at the wrong thing, so the file is examined once starting it has failed.
#include "testkit/process/internal/start_failure_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "testkit/system/path_text.hpp"
#include "testkit/system/unique_fd_posix.hpp"
#include "testkit/text/shown.hpp"

namespace fs = std::filesystem;

namespace testkit::detail {
namespace {

// As much of a script's first line as Linux reads for its interpreter.
constexpr std::size_t kInterpreterLineLimit = 256;

bool on_noexec_file_system(const fs::path& program) {
#ifdef ST_NOEXEC
  struct statvfs info {};
  return ::statvfs(program.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
#else
  // POSIX's statvfs() does not report it, and neither does macOS's.
  (void)program;
  return false;
#endif
}

// The first line of `program` ("#!/bin/sh", a carriage return at its end
// kept, the line feed not) when it is a regular file that starts with "#!";
// nothing otherwise. Opened without blocking: a FIFO at that path must not
// hang the report of the failure.
std::optional<std::string> interpreter_line(const fs::path& program) {
  const UniqueFd file(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!file.is_open() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string head(kInterpreterLineLimit, '\0');
  ssize_t got = -1;
  do {
    got = ::read(file.get(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(got));
  if (!head.starts_with("#!")) return std::nullopt;
  head.resize(std::min(head.find('\n'), head.size()));
  return head;
}

// The errors with which a system refuses a script's interpreter rather than
// the script: missing, not a program, not allowed to run.
bool may_be_the_interpreters(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ENOEXEC ||
         error == ELOOP;
}

std::string bad_interpreter(std::string_view line) {
  std::string text = "the file exists, but its interpreter line is " + quoted_visibly(line);
  if (line.ends_with('\r')) {
    text += ", which ends in a carriage return (the file has Windows line endings)";
  }
  return text + ": bad interpreter";
}

std::string explanation(const fs::path& program, int error) {
  if (error == EACCES && on_noexec_file_system(program)) {
    return ": its file system is mounted noexec, which does not allow executing files";
  }
  // The file itself may be executed; what failed is then what it names.
  if (may_be_the_interpreters(error) && ::access(program.c_str(), X_OK) == 0) {
    if (const std::optional<std::string> line = interpreter_line(program)) {
      return ": " + bad_interpreter(*line);
    }
  }
  return "";
}

}  // namespace

void throw_start_failure(const fs::path& program, int error) {
  throw std::system_error(error, std::generic_category(),
                          "cannot start " + shown_path(program) + explanation(program, error));
}

}  // namespace testkit::detail
