#include "testkit/process/built_executable.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/process/internal/built_executable_table.hpp"
#include "testkit/system/environment.hpp"
#include "testkit/system/path_text.hpp"

namespace fs = std::filesystem;

namespace testkit {
namespace {

std::string override_variable(std::string_view name) {
  std::string variable(name);
  std::transform(variable.begin(), variable.end(), variable.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return variable + "_BIN";
}

fs::path built_path(std::string_view name) {
  const auto* begin = detail::kBuiltExecutables;
  const auto* end = begin + detail::kBuiltExecutableCount;
  const auto* found = std::find_if(begin, end, [&](const auto& e) { return e.name == name; });
  if (found == end) {
    throw UnknownExecutable("this build has no executable named \"" + std::string(name) + "\"");
  }
  return path_from_text(found->path);
}

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
constexpr std::string_view kDirectoryMarks = "/\\:";
#else
constexpr char kPathListSeparator = ':';
constexpr std::string_view kDirectoryMarks = "/";
#endif

// A value with no directory in it ("zarn") is a command's name, which users
// expect to be looked up in PATH as a shell does; anything else is a path.
bool is_bare_name(std::string_view value) {
  return value.find_first_of(kDirectoryMarks) == std::string_view::npos;
}

// Why a shell would pass over the file that `status` describes, or "" when
// it would run it: it runs a regular file that someone may execute; on
// Windows, where the system runs a file by its format, any regular file.
std::string why_not_run(const fs::file_status& status) {
  if (fs::is_directory(status)) return "it is a directory";
  if (!fs::is_regular_file(status)) return "it is not a regular file";
#ifndef _WIN32
  constexpr auto kAnyExecute =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & kAnyExecute) == fs::perms::none) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()) & 07777U);
    return std::string("nobody may execute it (mode ") + mode + ")";
  }
#endif
  return "";
}

// A file that a shell would run for `name` in `directory`: `name` itself or,
// on Windows, `name`.exe. What it passes over there, the first time, goes to
// `passed_over`, for a message that would otherwise say that nothing was
// found.
std::optional<fs::path> command_in(const fs::path& directory, std::string_view name,
                                   std::string& passed_over) {
  std::vector<fs::path> candidates = {directory / path_from_text(name)};
#ifdef _WIN32
  if (!candidates.front().has_extension()) {
    candidates.push_back(directory / path_from_text(std::string(name) + ".exe"));
  }
#endif
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    const fs::file_status status = fs::status(candidate, error);
    if (error) continue;
    if (const std::string why = why_not_run(status); !why.empty()) {
      if (passed_over.empty()) passed_over = shown_path(candidate) + " is there, but " + why;
      continue;
    }
    fs::path absolute = fs::absolute(candidate, error);
    return error ? candidate : absolute;
  }
  return std::nullopt;
}

// Looks `name` up in each directory of PATH in turn; an empty entry is the
// working directory, as in a shell.
fs::path looked_up_in_path(std::string_view executable, const std::string& variable,
                           std::string_view name) {
  const EnvValue search = get_env("PATH");
  std::string where = "PATH is not set";
  if (search.kind != EnvValue::Kind::absent) {
    std::string passed_over;
    std::string_view rest = search.bytes;
    for (;;) {
      const std::size_t end = std::min(rest.find(kPathListSeparator), rest.size());
      const std::string_view entry = rest.substr(0, end);
      const fs::path directory = entry.empty() ? fs::path(".") : path_from_text(entry);
      if (auto found = command_in(directory, name, passed_over)) return *std::move(found);
      if (end == rest.size()) break;
      rest.remove_prefix(end + 1);
    }
    where = "looked in " + shown_exactly(search.bytes);
    if (!passed_over.empty()) where += "; " + passed_over;
  }
  throw LocateError(
      "no " + std::string(executable) + " executable named " + shown_exactly(name) +
      " in PATH (from " + variable +
      ": a name without a directory is looked up in PATH, as a shell does): " + where);
}

Command checked_command(std::string_view executable, const fs::path& path,
                        const std::string& origin) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    const std::string cause = error ? error.message() : "not a regular file";
    throw LocateError("no " + std::string(executable) + " executable at " + shown_path(path) +
                      origin + ": " + cause);
  }
  return Command(path);
}

// A relative path from the variable, made absolute: under CTest the working
// directory is the build tree, not where the user stood, so the message names
// the path that was tried and says what it was relative to.
Command relative_command(std::string_view executable, const std::string& variable,
                         std::string_view value) {
  const std::string origin =
      " (from " + variable + "=" + shown_exactly(value) + ", relative to the working directory)";
  std::error_code error;
  const fs::path path = fs::absolute(path_from_text(value), error);
  if (error) {
    throw LocateError("no " + std::string(executable) + " executable at " + shown_exactly(value) +
                      origin + ": " + error.message());
  }
  return checked_command(executable, path, origin);
}

}  // namespace

Command built_executable_command(std::string_view name) {
  const std::string variable = override_variable(name);
  const EnvValue chosen = get_env(variable);
  if (chosen.kind == EnvValue::Kind::absent || chosen.bytes.empty()) {
    return checked_command(name, built_path(name), "");
  }
  if (is_bare_name(chosen.bytes)) return Command(looked_up_in_path(name, variable, chosen.bytes));
  const fs::path given = path_from_text(chosen.bytes);
  if (given.is_relative()) return relative_command(name, variable, chosen.bytes);
  return checked_command(name, given, " (from " + variable + ")");
}

}  // namespace testkit
