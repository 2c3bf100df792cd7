/*
 * Turns an executable's name into a Command for its file. An environment variable derived from the
 * name is consulted first and, when set and not empty, takes the place of the path in the build's
 * table. Whichever path was chosen must then be an existing regular file, or LocateError is
 * thrown.
 */
#include "testkit/process/build_executable.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/process/internal/build_executable_table.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/path_text.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

std::string override_variable(std::string_view name) {
  std::string variable(name);
  // The lambda takes unsigned char because toupper() is undefined for negative values other than
  // EOF.
  std::transform(variable.begin(), variable.end(), variable.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return variable + "_BIN";
}

fs::path built_path(std::string_view name) {
  const auto* begin = detail::kBuildExecutables;
  const auto* end = begin + detail::kBuildExecutableCount;
  const auto* found = std::find_if(begin, end, [&](const auto& e) { return e.name == name; });
  if (found == end) {
    throw UnknownExecutable("this build has no executable named \"" + std::string(name) + "\"");
  }
  return path_from_text(found->path);
}

}  // namespace

Command build_executable_command(std::string_view name) {
  const std::string variable = override_variable(name);
  const EnvValue chosen = get_env(variable);
  // With an override the table isn't searched, so a name it lacks raises no UnknownExecutable.
  const bool overridden = chosen.kind != EnvValue::Kind::absent && !chosen.bytes.empty();
  const fs::path path = overridden ? path_from_text(chosen.bytes) : built_path(name);

  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    const std::string origin = overridden ? " (from " + variable + ")" : "";
    // A directory, for example, leaves `error` clear, hence the fallback text.
    const std::string cause = error ? error.message() : "not a regular file";
    throw LocateError("no " + std::string(name) + " executable at " + path_text(path) + origin +
                      ": " + cause);
  }
  return Command(path);
}

}  // namespace testkit
