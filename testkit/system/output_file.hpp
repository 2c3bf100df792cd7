// The file a user names for a program's output, such as a test report: it
// gets the output whole or not at all where that can be done, and whatever
// the name stands for keeps being what it was.
#pragma once

#include <filesystem>
#include <string_view>

namespace testkit {

// Writes `bytes` to what `path` names, creating the directories that a new
// file needs:
// - A symbolic link stays a link: what follows applies to where it points,
//   link by link.
// - A name that stands for something other than a regular file, such as a
//   device (/dev/null, NUL, CON), a FIFO or an open descriptor (/dev/stdout,
//   /dev/fd/3), is opened and written directly, as GoogleTest writes its own
//   reports, and never replaced.
// - A regular file, or a name where nothing is yet, is replaced whole: the
//   bytes go to a new file beside it, made exclusively under a name nobody can
//   predict, which then takes its place. Only where no such file can be made
//   (a directory this process may not write to, holding a file that it may)
//   or where the file cannot be replaced (a mount point) is it written in
//   place.
// On POSIX, a write that the file size limit stops fails with EFBIG instead
// of ending the process. Throws std::system_error naming `path` on failure,
// having removed the new file.
void write_output_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
