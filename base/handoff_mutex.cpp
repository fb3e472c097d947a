#include "base/handoff_mutex.h"

namespace kld::base {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void HandoffMutex::lock() {
  for (;;) {
    if (try_lock()) {
      call_next();
      return;
    }
    if (!spinning_.exchange(true, std::memory_order_acq_rel)) {
      const auto until = std::chrono::steady_clock::now() + SPIN_LIMIT;
      bool taken = false;
      for (std::uint32_t i = 1;; ++i) {
        if (try_lock()) {
          taken = true;
          break;
        }
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      spinning_.store(false, std::memory_order_seq_cst);
      // The thread that let the lock go calls up the next spinner.
      if (taken) return;
    }
    // Asleep until the lock is free or this thread is asked to spin. The
    // count goes up before the lock is looked at, and unlock() frees the lock
    // before it looks at the count: a sleeper never misses its wake-up.
    std::unique_lock guard(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(guard, [&] { return calls_ > 0 || !locked_.load(std::memory_order_seq_cst); });
    if (calls_ > 0) --calls_;
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool HandoffMutex::add_call() {
  std::lock_guard guard(mutex_);
  if (calls_ >= sleepers_.load(std::memory_order_relaxed)) return false;
  ++calls_;
  return true;
}

void HandoffMutex::call_next() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0 || spinning_.load(std::memory_order_seq_cst))
    return;
  if (add_call()) wake_.notify_one();
}

void HandoffMutex::unlock() {
  locked_.store(false, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  // A spinner takes the lock (it sleeps only after it has looked at it
  // again), or a sleeper comes for it. Either way one sleeper is called up,
  // here, after the lock is let go rather than by the next holder on its
  // time: it takes the lock, or spins for the hand-over after next. A
  // sleeper is woken even when every sleeper is called already, since one
  // also waits for the lock to be free.
  add_call();
  wake_.notify_one();
}

}  // namespace kld::base
