// What the tests of the run on Windows share: windows_child.exe started in a
// given mode, and whether a process it reported has ended.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/process/command.hpp"
#include "testkit/system/unique_handle_windows.hpp"
#include "tests/support/build_paths.hpp"

namespace test_support {

inline testkit::Command child(std::string mode) {
  testkit::Command command{std::filesystem::path(build_paths::kWindowsChild)};
  command.arg(std::move(mode));
  return command;
}

inline bool is_pid(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the process `pid` has ended; a pid that names no process any more
// counts as ended.
inline bool has_ended(const std::string& pid) {
  const testkit::UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid))));
  return !process.is_open() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace test_support
