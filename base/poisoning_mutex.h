// A mutex that remembers a holder that failed: a guard released while an
// exception that began after the lock was taken is unwinding marks the mutex
// poisoned, for good. Whoever takes it later sees the mark and refuses to
// trust the state it guards.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kld::base {

template <typename Mutex = std::mutex>
class PoisoningMutex {
 public:
  // Held on the thread that locked; movable so it can live in an optional.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    // The mutex was already poisoned when this guard took it.
    bool poisoned() const { return owner_ != nullptr && owner_->poisoned(); }
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisoningMutex;
    explicit Guard(PoisoningMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisoningMutex* owner_;
    int exceptions_;
  };

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // Waits up to about `wait`: meant for short steps between looks at
  // something else. Timed against the realtime clock, whose wait
  // (pthread_mutex_timedlock) the thread sanitizer understands; a clock step
  // only lengthens or shortens one step.
  template <typename Rep, typename Period>
  std::optional<Guard> try_lock_for(std::chrono::duration<Rep, Period> wait) {
    if (!mutex_.try_lock_until(std::chrono::system_clock::now() + wait)) return std::nullopt;
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kld::base
