// A mutex that remembers a holder that failed: a guard released while an
// exception that began after the lock was taken is unwinding marks the mutex
// poisoned, for good. Whoever takes it later sees the mark and refuses to
// trust the state it guards. Any Lockable mutex type can stand under it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kld::base {

template <typename Mutex>
class BasicPoisoningMutex {
 public:
  // Held on the thread that locked.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }
    // The mutex was already poisoned when this guard took it.
    bool poisoned() const { return owner_->poisoned(); }

   private:
    friend class BasicPoisoningMutex;
    explicit Guard(BasicPoisoningMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    BasicPoisoningMutex* owner_;
    int exceptions_;
  };

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  // Without waiting: none while another thread holds it.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(this));
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

using PoisoningMutex = BasicPoisoningMutex<std::mutex>;

}  // namespace kld::base
