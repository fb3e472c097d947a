// The lock of a run control's interactive lane: held by an interactive run
// for its whole duration and by a background chunk read for that chunk.
// Background readers never take it while an interactive run wants it (the
// control's lane_busy), and every release wakes the waiting run at once, so
// the run gets the lane as soon as the chunk in progress ends instead of
// after each queued background reader has taken it only to give it back.
// A holder that fails (its guard released while an exception begun after
// the lock was taken unwinds) poisons the lock for the life of the control.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kld::engine {

class LaneLock {
 public:
  // Held on the thread that locked.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    // The lock was poisoned when this guard took it.
    bool poisoned() const;
    void release();

   private:
    friend class LaneLock;
    explicit Guard(LaneLock* owner);
    LaneLock* owner_;
    int exceptions_;
  };

  // Waits as long as it takes.
  Guard lock();
  // Waits up to `wait` for the holder to let go; empty when it did not.
  std::optional<Guard> try_lock_for(std::chrono::microseconds wait);
  // A background chunk: waits up to `wait` for the lock, and gives up at once
  // while `wanted` (the control's lane_busy) is set.
  std::optional<Guard> try_lock_unwanted(const std::atomic<bool>& wanted,
                                         std::chrono::microseconds wait);
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void unlock(bool failed);

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kld::engine
