// The file a user names for a program's output, such as a test report: it
// gets the output whole or not at all where that can be done, and whatever
// the name stands for keeps being what it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace testkit {

// Where an output's bytes go, piece by piece, so that an output of any size
// is never held whole in memory.
class OutputSink {
 public:
  OutputSink() = default;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  virtual ~OutputSink() = default;

  virtual void write(std::string_view bytes) = 0;
};

// Writes what `produce` writes to its sink to what `path` names, creating the
// directories that a new file needs. The system opens the name, following its
// links with its own checks (permissions of every folder on the way, Linux's
// fs.protected_symlinks), as any program's open does; where it refuses, so
// does this. What it opened decides:
// - A regular file is replaced whole: the bytes go to a new file beside it
//   (where a link leads, the link staying a link), made exclusively under a
//   name nobody can predict, which then takes its place keeping the old one's
//   permissions. Only where no such file can be made (a directory this process
//   may not write to, holding a file that it may) or where the file cannot be
//   replaced (a mount point) is it written in place; `produce` then runs a
//   second time.
// - A name where nothing is yet gets a new file the same way; a link that
//   leads nowhere gets one where it leads, which the system makes.
// - Anything else, such as a device (/dev/null, NUL, CON), a FIFO or an open
//   descriptor (/dev/stdout, /dev/fd/3), is written directly, as GoogleTest
//   writes its own reports, and never replaced.
// A program that is running (Linux: ETXTBSY), this one above all, is never
// written. On POSIX, a write that the file size limit stops fails with EFBIG
// instead of ending the process. Throws std::system_error naming `path` on
// failure, having removed the new file; rethrows what `produce` throws.
void write_output_file(const std::filesystem::path& path,
                       const std::function<void(OutputSink&)>& produce);
void write_output_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
