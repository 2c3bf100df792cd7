// A stand-in for `zarn plugin-session-start` whose reaction a test scripts.
//
// The scenario directory is named by SCRIPTED_ZARN_DIR. The stand-in works out
// which situation the suite put it in (handoff, velmor, clear or startup),
// records what it saw, and then plays the reaction that
// <dir>/<situation>.{out,err,end,sleep_ms} script (scripted_zarn.hpp):
//   .out, .err   bytes for standard output and standard error (missing: none)
//   .end         "exit N" or, on POSIX, "signal S" (missing: exit 0)
//   .sleep_ms    milliseconds to sleep after recording, before writing
// Both streams are written in small alternating chunks, so a caller that
// drains one stream to its end before reading the other stalls on large
// output.
#include "tests/support/scripted_zarn.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/process_id.hpp"
#include "testkit/system/standard_streams.hpp"
#include "tests/auto_pick_integration.hpp"
#include "tests/support/listings.hpp"
#include "tests/support/platform_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all_input() {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return input;
    input.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_file_or(const fs::path& path, std::string fallback) {
  if (!fs::exists(path)) return fallback;
  return testkit::read_file(path);
}

std::string getenv_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Nanoseconds on a clock that every process of the machine shares, so that
// the records of two children can be ordered.
std::string monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
}

std::string situation(std::string_view input) {
  if (getenv_or_empty("ZARN_HANDOFF_CHILD") == "1") return "handoff";
  if (input.find(R"("agent_type":"velmor")") != std::string_view::npos) return "velmor";
  if (input.find(R"("source":"clear")") != std::string_view::npos) return "clear";
  return "startup";
}

std::string lines(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += item + "\n";
  return joined;
}

// One line per entry, sorted: "d <relative path>" or "f <relative path> <size>".
std::string tree_listing(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      entries.push_back("d " + relative);
    } else {
      entries.push_back("f " + relative + " " + std::to_string(it->file_size()));
    }
  }
  std::sort(entries.begin(), entries.end());
  return lines(entries);
}

void record(const fs::path& seen, const std::vector<std::string>& args, std::string_view input) {
  using namespace scripted_zarn;
  fs::create_directories(seen);
  auto put = [&seen](std::string_view item, std::string_view bytes) {
    testkit::write_file(seen / item, bytes);
  };
  put(kEntered, monotonic_now());
  put(kArgv, test_support::nul_list(args));
  put(kStdin, input);
  put(kEnviron, test_support::nul_list(platform_support::environment_assignments()));
  put(kCwd, testkit::path_text(fs::current_path()));
  put(kPpid, std::to_string(platform_support::parent_pid()));
  const std::string home = getenv_or_empty("LUMO_HOME");
  if (!home.empty()) {
    put(kHomeTree, tree_listing(home));
    const fs::path info = fs::path(home) / "zarnery" / auto_pick::CLEAR_RECORD_ID / "info.json";
    if (fs::exists(info)) put(kInfoJson, testkit::read_file(info));
  }
  const std::string tmpdir = getenv_or_empty(platform_support::kTempDirVariable);
  if (!tmpdir.empty()) put(kTmpdirNames, lines(test_support::names_in(tmpdir)));
}

void write_all(int fd, std::string_view& rest, std::size_t at_most) {
  std::string_view chunk = rest.substr(0, at_most);
  rest.remove_prefix(chunk.size());
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
}

void play_output(std::string_view out, std::string_view err) {
  constexpr std::size_t kChunk = 4096;
  while (!out.empty() || !err.empty()) {
    write_all(STDOUT_FILENO, out, kChunk);
    write_all(STDERR_FILENO, err, kChunk);
  }
}

int play(int argc, char** argv) {
  testkit::binary_standard_streams();
  const std::string input = read_all_input();
  const fs::path dir = getenv_or_empty(scripted_zarn::kScriptDirVariable);
  if (dir.empty()) {
    std::fputs("scripted_zarn: SCRIPTED_ZARN_DIR is not set\n", stderr);
    return 125;
  }
  const std::string name = situation(input);
  const fs::path seen = scripted_zarn::record_dir(dir, name, testkit::own_process_id());
  record(seen, std::vector<std::string>(argv + 1, argv + argc), input);

  using scripted_zarn::reaction_file;
  const long sleep_ms =
      std::atol(read_file_or(reaction_file(dir, name, scripted_zarn::kSleepMs), "0").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  play_output(read_file_or(reaction_file(dir, name, scripted_zarn::kOut), ""),
              read_file_or(reaction_file(dir, name, scripted_zarn::kErr), ""));

  std::istringstream end(read_file_or(reaction_file(dir, name, scripted_zarn::kEnd), "exit 0"));
  std::string how;
  long long value = 0;  // a Windows exit code takes all 32 bits
  end >> how >> value;
  testkit::write_file(seen / scripted_zarn::kLeft, monotonic_now());
#ifndef _WIN32
  if (how == "signal") {
    // Ends by the signal's default action, even where a sanitizer has a handler for it.
    ::signal(static_cast<int>(value), SIG_DFL);
    ::kill(::getpid(), static_cast<int>(value));
  }
#endif
  return static_cast<int>(value);
}

}  // namespace

// The stand-in's own failures (a script it cannot read, say) end it with 125
// and the reason, never by an exception that nothing catches.
int main(int argc, char** argv) {
  try {
    return play(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scripted_zarn: %s\n", error.what());
    return 125;
  }
}
