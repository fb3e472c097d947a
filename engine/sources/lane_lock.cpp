/*
 * Implements the lane as a flag under a mutex with a condition variable, so that a wait can be
 * timed or given up. Acquiring methods set the flag and hand out a Guard; its release, explicit or
 * by destruction, clears the flag, poisons the lock after a failure and wakes the waiters.
 */
#include "engine/sources/lane_lock.h"

#include <exception>
#include <utility>

namespace kld::engine {

LaneLock::Guard::Guard(LaneLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

LaneLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

bool LaneLock::Guard::poisoned() const { return owner_ != nullptr && owner_->poisoned(); }

void LaneLock::Guard::release() {
  if (owner_ == nullptr) return;
  // Clearing the owner first makes a second release do nothing. Comparing counts lets a guard
  // taken during an unwinding release without poisoning: 1 > 1 is false.
  std::exchange(owner_, nullptr)->unlock(std::uncaught_exceptions() > exceptions_);
}

LaneLock::Guard LaneLock::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_; });
  held_ = true;
  return Guard(this);
}

std::optional<LaneLock::Guard> LaneLock::try_lock_for(std::chrono::microseconds wait) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, wait, [&] { return !held_; })) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::optional<LaneLock::Guard> LaneLock::try_lock_unwanted(const std::atomic<bool>& wanted,
                                                           std::chrono::microseconds wait) {
  const auto unwanted = [&] { return !wanted.load(std::memory_order_acquire); };
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, wait, [&] { return !held_ || !unwanted(); })) return std::nullopt;
  if (held_ || !unwanted()) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void LaneLock::unlock(bool failed) {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (failed) poisoned_.store(true, std::memory_order_release);
  }
  // Waiters have different conditions, so waking just one could pick a background reader that
  // gives up and leave the interactive run asleep.
  released_.notify_all();
}

}  // namespace kld::engine
