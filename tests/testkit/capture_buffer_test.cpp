#include "testkit/process/capture_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace testkit {
namespace {

// Appends `text` in pieces of `piece` bytes through spare()/commit().
void append(CaptureBuffer& bytes, std::string_view text, std::size_t piece) {
  while (!text.empty()) {
    const std::size_t n = std::min(piece, text.size());
    const std::span<char> room = bytes.spare(n);
    ASSERT_GE(room.size(), n);
    std::memcpy(room.data(), text.data(), n);
    bytes.commit(n);
    text.remove_prefix(n);
  }
}

TEST(CaptureBufferTest, GrowingKeepsEverythingWrittenSoFar) {
  std::string expected;
  for (int i = 0; expected.size() < (9U << 20); ++i) expected += std::to_string(i) + ",";
  CaptureBuffer bytes;
  append(bytes, expected, 4093);  // odd pieces cross every growth boundary
  EXPECT_EQ(bytes.size(), expected.size());
  EXPECT_TRUE(bytes == expected);
}

TEST(CaptureBufferTest, EmptyAndCopiedAndMoved) {
  const CaptureBuffer empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");

  CaptureBuffer copied(std::string_view("a\0b", 3));
  EXPECT_EQ(copied.view(), std::string_view("a\0b", 3));
  CaptureBuffer moved = std::move(copied);
  EXPECT_EQ(moved.view(), std::string_view("a\0b", 3));
  EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  moved = CaptureBuffer("xyz");
  EXPECT_EQ(moved.str(), "xyz");
}

// A run turns this into its own failure that names the stream; what was held
// must survive the refusal.
TEST(CaptureBufferTest, RoomThatCannotBeHadIsBadAllocAndKeepsWhatIsHeld) {
  CaptureBuffer bytes("kept");
  EXPECT_THROW((void)bytes.spare(std::numeric_limits<std::size_t>::max() / 2), std::bad_alloc);
  EXPECT_EQ(bytes.view(), "kept");
  append(bytes, "+more", 5);
  EXPECT_EQ(bytes.view(), "kept+more");
}

}  // namespace
}  // namespace testkit
