// Test support: a child that runs a shell script, and the pids that a child
// printed, for the tests of the POSIX run and what it builds on.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/process/command.hpp"

namespace test_support {

inline testkit::Command shell(std::string script) {
  testkit::Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

// The pids that a child printed, one a line.
inline std::vector<pid_t> pids_in(std::string_view text) {
  std::vector<pid_t> pids;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    pids.push_back(std::stoi(std::string(text.substr(start, end - start))));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pids;
}

}  // namespace test_support
