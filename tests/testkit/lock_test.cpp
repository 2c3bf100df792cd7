#include "testkit/system/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testkit {
namespace {

using namespace std::chrono_literals;

// The whole life of the mark: clear while holders leave normally, set by the
// first one left by an exception, and kept through later clean holders, none
// of whom it keeps out.
TEST(LockTest, MarkIsSetByAHolderLeftByAnExceptionAndStaysSet) {
  PoisonableMutex lock;
  EXPECT_FALSE(lock.poisoned());
  for (int holder = 0; holder < 2; ++holder) {
    const LockToken token = lock.lock();
    EXPECT_FALSE(token.was_poisoned()) << "holder " << holder;
  }
  EXPECT_FALSE(lock.poisoned());

  EXPECT_THROW(
      {
        const LockToken token = lock.lock();
        throw std::runtime_error("case failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());

  for (int holder = 0; holder < 2; ++holder) {
    const LockToken token = lock.lock();
    EXPECT_TRUE(token.was_poisoned()) << "holder " << holder;
  }
  EXPECT_TRUE(lock.poisoned());
}

// A destructor that runs while an earlier exception unwinds may take the lock
// too: the exception already in flight is not its holder's failure, but one
// thrown while it holds the lock is.
TEST(LockTest, TokenTakenDuringUnwindingPoisonsOnlyForItsOwnFailure) {
  struct Cleanup {
    PoisonableMutex& lock;
    bool fails;
    ~Cleanup() {
      try {
        const LockToken token = lock.lock();
        if (fails) throw std::runtime_error("cleanup failed");
      } catch (const std::runtime_error&) {
        // Only the mark it leaves matters here.
      }
    }
  };
  for (const bool cleanup_fails : {false, true}) {
    SCOPED_TRACE(cleanup_fails ? "cleanup fails" : "cleanup succeeds");
    PoisonableMutex lock;
    auto fail_before_cleanup = [&lock, cleanup_fails] {
      const Cleanup cleanup{lock, cleanup_fails};
      throw std::runtime_error("unrelated");
    };
    EXPECT_THROW(fail_before_cleanup(), std::runtime_error);
    EXPECT_EQ(lock.poisoned(), cleanup_fails);
  }
}

// Cases hold the lock on several runner threads. A holder waiting on another
// thread gets in only once the token is gone, even when the holder before it
// was left by an exception, and then sees the mark.
TEST(LockTest, WaitingHolderOnAnotherThreadGetsInOnlyAfterTheTokenIsGone) {
  PoisonableMutex lock;
  std::atomic<bool> waiting{false};
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};
  std::atomic<bool> second_saw_mark{false};
  std::thread second;
  EXPECT_THROW(
      {
        const LockToken token = lock.lock();
        second = std::thread([&] {
          waiting.store(true);
          const LockToken later = lock.lock();
          second_saw_first_done.store(first_done.load());
          second_saw_mark.store(later.was_poisoned());
        });
        while (!waiting.load()) std::this_thread::yield();
        // Passing never depends on this pause; it gives a lock that failed to
        // keep the second thread out the time to let it in.
        std::this_thread::sleep_for(20ms);
        first_done.store(true);
        throw std::runtime_error("case failed");
      },
      std::runtime_error);
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_TRUE(second_saw_first_done.load());
  EXPECT_TRUE(second_saw_mark.load());
}

}  // namespace
}  // namespace testkit
