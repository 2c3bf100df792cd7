// Interrupts while guards live on more than one thread. Each test ends a
// forked copy of this process by the signal; "fast" death tests fork without
// starting the program again, so the copy leaves nothing of this test behind.
#include "testkit/process/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/system/files.hpp"
#include "testkit/system/temp_dir.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

class InterruptOnTwoThreadsTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Under a guard, starts a thread that takes a guard of its own and, once
  // the interrupt is recorded, spends `clean_up` before it writes `written` and
  // its guard goes; then raises SIGTERM and lets its guard go first.
  static void interrupt_while_other_thread_cleans_up(std::chrono::milliseconds clean_up,
                                                     const fs::path& written) {
    // Declared before the guard: the guard's end ends the process while the
    // thread still runs, and a thread that ran out of scope unjoined would
    // abort it.
    std::atomic<bool> guarded{false};
    std::thread other;
    const InterruptGuard guard;
    other = std::thread([&guarded, clean_up, written] {
      const InterruptGuard own;
      guarded = true;
      while (InterruptGuard::pending() == 0) std::this_thread::yield();
      std::this_thread::sleep_for(clean_up);
      write_file(written, "cleaned up");
    });
    while (!guarded) std::this_thread::yield();
    ::raise(SIGTERM);
  }

  fs::path file(const char* name) const { return dir_.path() / name; }

 private:
  TempDir dir_ = TempDir::create();
};

// The clean-up of the other thread takes far less than the time that the
// thread ending the process gives it (2 s), yet long enough that a process
// which ended at once would end before it.
TEST_F(InterruptOnTwoThreadsTest, ProcessEndsOnceTheOtherThreadHasCleanedUp) {
  const fs::path cleaned = file("cleaned");
  EXPECT_EXIT(interrupt_while_other_thread_cleans_up(std::chrono::milliseconds(300), cleaned),
              testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::exists(cleaned)) << "the process ended before the other thread cleaned up";
}

// A guard that stays too long holds the end back for a while only.
TEST_F(InterruptOnTwoThreadsTest, ProcessEndsWithoutAGuardThatStaysTooLong) {
  const fs::path cleaned = file("cleaned");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(interrupt_while_other_thread_cleans_up(std::chrono::seconds(60), cleaned),
              testing::KilledBySignal(SIGTERM), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(cleaned));
}

}  // namespace
}  // namespace testkit
