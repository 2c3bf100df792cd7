// Finds an executable that this build produced.
#pragma once

#include <stdexcept>
#include <string_view>

#include "testkit/process/command.hpp"

namespace testkit {

// The diagnostic form names the executable and the path that was looked at.
class LocateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asking for an executable that this build does not produce at all is a
// mistake in the caller, not a missing build.
class UnknownExecutable : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A new command for the build's executable `name`. The environment variable
// <NAME>_BIN (upper case, e.g. ZARN_BIN), when set and not empty, names another
// binary to use instead: an absolute path; a path relative to the working
// directory ("bin/zarn"), made absolute; or a name without a directory
// ("zarn"), looked up in PATH as a shell looks up a command (an empty entry is
// the working directory; on Windows "zarn.exe" is tried too). Throws
// UnknownExecutable when the build has no executable of that name, and
// LocateError, naming the absolute path tried or the PATH searched, when the
// path is not an existing regular file or PATH holds no such executable; a
// file of the name that the search passed over (nobody may execute it, or it
// is a directory) is named too, with the reason.
Command built_executable_command(std::string_view name);

}  // namespace testkit
