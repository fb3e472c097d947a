// A mutex for a lock that threads hand to each other thousands of times a
// second and hold for tens of microseconds each time, as the deep scan's
// workers do with the volume they read one at a time. Waking a thread asleep
// on a plain mutex costs about as long as such a hold on an idle machine, and
// the lock stands free meanwhile. Here one waiter at a time spins for the
// lock instead, for at most SPIN_LIMIT, and whoever lets the lock go wakes
// one sleeper, to spin for the next hand-over while the new holder holds it:
// the wake-up costs the holders none of their time. Meets Lockable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kld::base {

class HandoffMutex {
 public:
  // Longer than a typical hold; a spinner that is not served by then sleeps.
  static constexpr std::chrono::microseconds SPIN_LIMIT{250};

  HandoffMutex() = default;
  HandoffMutex(const HandoffMutex&) = delete;
  HandoffMutex& operator=(const HandoffMutex&) = delete;

  void lock();
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock();

 private:
  // Taken without a spinner: one sleeper is asked to come and spin, unless
  // one spins already.
  void call_next();
  // One more sleeper called up, unless every sleeper is: whether it was.
  bool add_call();

  std::atomic<bool> locked_{false};
  std::atomic<bool> spinning_{false};
  std::atomic<std::uint32_t> sleepers_{0};  // changed under mutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t calls_ = 0;  // under mutex_: sleepers asked to spin, not yet up
};

}  // namespace kld::base
