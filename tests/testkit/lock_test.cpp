#include "testkit/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testkit {
namespace {

TEST(LockTest, StaticLockStartsFreeAndClear) {
  static constinit PoisonableMutex lock;
  const LockToken token = lock.lock();
  EXPECT_FALSE(token.was_poisoned());
}

TEST(LockTest, NormalReleaseLeavesMarkClear) {
  static constinit PoisonableMutex lock;
  { const LockToken token = lock.lock(); }
  EXPECT_FALSE(lock.poisoned());
  EXPECT_FALSE(lock.lock().was_poisoned());
}

TEST(LockTest, FailingHolderPoisonsButNeverBlocksTheNext) {
  static constinit PoisonableMutex lock;
  EXPECT_THROW(
      {
        const LockToken token = lock.lock();
        throw std::runtime_error("case failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  const LockToken next = lock.lock();
  EXPECT_TRUE(next.was_poisoned());
}

TEST(LockTest, TokenTakenDuringUnwindingPoisonsOnlyForItsOwnFailure) {
  static constinit PoisonableMutex lock;
  struct Cleanup {
    PoisonableMutex& lock;
    // A destructor that runs while an earlier exception unwinds takes and
    // releases the lock without failing itself.
    ~Cleanup() { const LockToken token = lock.lock(); }
  };
  EXPECT_THROW(
      {
        Cleanup cleanup{lock};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.poisoned());
}

TEST(LockTest, HoldersRunOneAfterAnother) {
  static constinit PoisonableMutex lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      const LockToken token = lock.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace testkit
