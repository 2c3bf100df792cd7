#include "testkit/system/lock.hpp"

namespace testkit {

LockToken PoisonableMutex::lock() {
  mutex_.lock();
  return LockToken(*this, poisoned());
}

LockToken::LockToken(PoisonableMutex& owner, bool was_poisoned) noexcept
    : owner_(owner),
      exceptions_at_entry_(std::uncaught_exceptions()),
      was_poisoned_(was_poisoned) {}

LockToken::~LockToken() {
  // More exceptions in flight than when the token was taken means the holder
  // is being left by a failure.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    owner_.poisoned_.store(true, std::memory_order_release);
  }
  owner_.mutex_.unlock();
}

}  // namespace testkit
