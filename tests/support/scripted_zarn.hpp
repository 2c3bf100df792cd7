// What scripted_zarn reads and what it records of each invocation, defined
// once for the stand-in and for the tests that script it and read its records.
//
// The script: <script dir>/<situation>.{out,err,end,sleep_ms} (a Reaction).
// The records: each invocation gets a directory
// <script dir>/seen/<situation>.<pid>/ with one file per item below. Lists
// (arguments, environment) are NUL-terminated items, so that any byte of a
// value survives.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "tests/support/listings.hpp"

namespace scripted_zarn {

namespace fs = std::filesystem;

// The variable that names the script directory.
inline constexpr const char* kScriptDirVariable = "SCRIPTED_ZARN_DIR";

// How the stand-in reacts in one situation.
struct Reaction {
  std::string out;             // bytes for standard output
  std::string err;             // bytes for standard error
  std::string end = "exit 0";  // or, on POSIX, "signal S"
  int sleep_ms = 0;            // after recording, before writing
};

// The items of a reaction, one file each.
inline constexpr std::string_view kOut = "out";
inline constexpr std::string_view kErr = "err";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kSleepMs = "sleep_ms";

inline fs::path reaction_file(const fs::path& script_dir, std::string_view situation,
                              std::string_view item) {
  return script_dir / (std::string(situation) + "." + std::string(item));
}

inline void script(const fs::path& script_dir, std::string_view situation,
                   const Reaction& reaction) {
  testkit::write_file(reaction_file(script_dir, situation, kOut), reaction.out);
  testkit::write_file(reaction_file(script_dir, situation, kErr), reaction.err);
  testkit::write_file(reaction_file(script_dir, situation, kEnd), reaction.end);
  testkit::write_file(reaction_file(script_dir, situation, kSleepMs),
                      std::to_string(reaction.sleep_ms));
}

// The items of a record, one file each.
inline constexpr std::string_view kEntered = "entered";  // monotonic ns at the start
inline constexpr std::string_view kLeft = "left";        // monotonic ns before the end
inline constexpr std::string_view kArgv = "argv";        // arguments after the program
inline constexpr std::string_view kStdin = "stdin";
inline constexpr std::string_view kEnviron = "environ";
inline constexpr std::string_view kCwd = "cwd";
inline constexpr std::string_view kPpid = "ppid";
// Under LUMO_HOME: "d <path>" or "f <path> <size>" lines, sorted; and the live
// record's info.json when there is one.
inline constexpr std::string_view kHomeTree = "home_tree";
inline constexpr std::string_view kInfoJson = "info.json";
// The names in TMPDIR, one a line, sorted.
inline constexpr std::string_view kTmpdirNames = "tmpdir_names";

inline fs::path seen_dir(const fs::path& script_dir) { return script_dir / "seen"; }

inline fs::path record_dir(const fs::path& script_dir, std::string_view situation,
                           std::uint64_t pid) {
  return seen_dir(script_dir) / (std::string(situation) + "." + std::to_string(pid));
}

// Variable names compared as the system compares them: on Windows without
// regard to letter case.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
#ifdef _WIN32
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::toupper(x) < std::toupper(y); });
#else
    return a < b;
#endif
  }
};

using Environment = std::map<std::string, std::string, NameLess>;

struct Record {
  std::string situation;
  long long entered = 0;
  long long left = 0;
  std::vector<std::string> argv;
  std::string input;
  Environment env;
  std::string cwd;
  std::string ppid;
  std::string home_tree;
  std::optional<std::string> info_json;
  std::string tmpdir_names;
};

inline Environment environment_of(const std::vector<std::string>& assignments) {
  Environment env;
  for (const std::string& assignment : assignments) {
    const std::size_t equals = assignment.find('=');
    env[assignment.substr(0, equals)] =
        equals == std::string::npos ? "" : assignment.substr(equals + 1);
  }
  return env;
}

inline std::optional<std::string> read_item(const fs::path& dir, std::string_view item) {
  const fs::path path = dir / item;
  if (!fs::exists(path)) return std::nullopt;
  return testkit::read_file(path);
}

inline long long number_item(const fs::path& dir, std::string_view item) {
  const std::optional<std::string> text = read_item(dir, item);
  return text ? std::stoll(*text) : 0;
}

inline Record read_record(const fs::path& dir) {
  Record record;
  const std::string name = testkit::path_text(dir.filename());
  record.situation = name.substr(0, name.find('.'));
  record.entered = number_item(dir, kEntered);
  record.left = number_item(dir, kLeft);
  record.argv = test_support::split_nul(read_item(dir, kArgv).value_or(""));
  record.input = read_item(dir, kStdin).value_or("");
  record.env = environment_of(test_support::split_nul(read_item(dir, kEnviron).value_or("")));
  record.cwd = read_item(dir, kCwd).value_or("");
  record.ppid = read_item(dir, kPpid).value_or("");
  record.home_tree = read_item(dir, kHomeTree).value_or("");
  record.info_json = read_item(dir, kInfoJson);
  record.tmpdir_names = read_item(dir, kTmpdirNames).value_or("");
  return record;
}

// Every invocation recorded under `script_dir`, in the order they started.
inline std::vector<Record> read_records(const fs::path& script_dir) {
  std::vector<Record> records;
  if (!fs::exists(seen_dir(script_dir))) return records;
  for (const auto& entry : fs::directory_iterator(seen_dir(script_dir))) {
    records.push_back(read_record(entry.path()));
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.entered < b.entered; });
  return records;
}

}  // namespace scripted_zarn
