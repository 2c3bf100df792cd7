// A mutual-exclusion lock that remembers whether a holder was left by an
// exception, without ever refusing or delaying a later holder because of it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace testkit {

#ifdef _WIN32
namespace detail {
// With mingw-w64, std::mutex has no constant constructor, and the suite's lock
// is a constinit static. A Win32 slim reader/writer lock, whose all-zero state
// is "unlocked", has one; this holds its one pointer-sized field.
class SlimLock {
 public:
  constexpr SlimLock() noexcept = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  void* state_ = nullptr;
};
}  // namespace detail
#endif

class PoisonableMutex;

// Holding the lock. Released on the thread that took it; if that happens while
// an exception unwinds the holder, the lock's poisoned mark is set.
class [[nodiscard]] LockToken {
 public:
  LockToken(const LockToken&) = delete;
  LockToken& operator=(const LockToken&) = delete;
  LockToken(LockToken&&) = delete;
  LockToken& operator=(LockToken&&) = delete;
  ~LockToken();

  // Whether the poisoned mark was set when this token was taken.
  bool was_poisoned() const noexcept { return was_poisoned_; }

 private:
  friend class PoisonableMutex;
  LockToken(PoisonableMutex& owner, bool was_poisoned) noexcept;

  PoisonableMutex& owner_;
  int exceptions_at_entry_;
  bool was_poisoned_;
};

class PoisonableMutex {
 public:
  constexpr PoisonableMutex() noexcept = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits without a time limit. The poisoned mark never makes this fail.
  LockToken lock();
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class LockToken;
#ifdef _WIN32
  detail::SlimLock mutex_;
#else
  std::mutex mutex_;
#endif
  std::atomic<bool> poisoned_{false};
};

}  // namespace testkit
