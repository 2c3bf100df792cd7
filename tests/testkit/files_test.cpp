#include "testkit/system/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "testkit/system/output_file.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, WriteCreatesAndTruncatesAndReadGivesEveryByteBack) {
  const TempDir dir = TempDir::create();
  const fs::path file = dir.path() / "f";
  write_file(file, std::string_view("long content\0x", 14));
  EXPECT_EQ(read_file(file), std::string("long content\0x", 14));
  write_file(file, "");
  EXPECT_EQ(fs::file_size(file), 0U);
}

TEST(FilesTest, FailuresNameThePath) {
  const TempDir dir = TempDir::create();
  const fs::path file = dir.path() / "no-such-dir" / "f";
  for (const auto& step : {std::function<void()>([&] { write_file(file, "x"); }),
                           std::function<void()>([&] { (void)read_file(file); })}) {
    try {
      step();
      ADD_FAILURE() << "expected a system_error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(error.what()).find(path_text(file)), std::string::npos) << error.what();
    }
  }
}

#ifndef _WIN32
// Writing an output file leaves the file size signal as the program had it,
// whether the write succeeds or the limit stops it: a later child, or a later
// write under the limit, sees what it saw before.
void count_signal(int /*signal*/) {}

// The handler of SIGXFSZ now.
void (*file_size_handler())(int) {
  struct sigaction now {};
  ::sigaction(SIGXFSZ, nullptr, &now);
  return now.sa_handler;
}

TEST(OutputFileTest, LeavesTheFileSizeSignalAsItWas) {
  const TempDir dir = TempDir::create();
  struct sigaction saved {};
  ::sigaction(SIGXFSZ, nullptr, &saved);
  using Handler = void (*)(int);
  const Handler handlers[] = {SIG_DFL, &count_signal};
  for (const Handler handler : handlers) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(SIGXFSZ, &action, nullptr);
    write_output_file(dir.path() / "report", "bytes");
    EXPECT_EQ(file_size_handler(), handler);
  }
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(read_file(dir.path() / "report"), "bytes");
}

void limit_files_to_a_byte() {
  const rlimit one_byte{1, 1};
  ::setrlimit(RLIMIT_FSIZE, &one_byte);
}

TEST(OutputFileTest, LeavesTheFileSizeSignalAsItWasWhenTheLimitStopsTheWrite) {
  const TempDir dir = TempDir::create();
  const fs::path report = dir.path() / "report";
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &action, nullptr);
        limit_files_to_a_byte();
        try {
          write_output_file(report, "more than a byte");
        } catch (const std::system_error& error) {
          ::_exit(error.code() == std::errc::file_too_large && file_size_handler() == SIG_DFL ? 0
                                                                                              : 1);
        }
        ::_exit(2);
      },
      testing::ExitedWithCode(0), "");
}
#endif

#ifdef __linux__
// The program that this process runs is never an output's target: not where
// the kernel refuses to open it for writing, and not under a user-mode
// emulator, which reads the program rather than executes it and shows it to
// an open of /proc/self/exe only.
TEST(OutputFileTest, NeverWritesTheProgramThatIsRunning) {
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const std::string before = read_file(program);
  try {
    write_output_file(program, "report");
    ADD_FAILURE() << "wrote " << path_text(program);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::text_file_busy) << error.what();
    EXPECT_NE(std::string(error.what()).find(path_text(program)), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(read_file(program) == before) << path_text(program) << " changed";
}
#endif

}  // namespace
}  // namespace testkit
