#include "testkit/system/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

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

}  // namespace
}  // namespace testkit
