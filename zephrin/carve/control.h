// What a carving run needs of its caller's run control: one question, asked
// between chunks, between hits and inside long validator searches. The scan
// engine's run control answers it; tools and tests use the flag below.
#pragma once

#include <atomic>

namespace zephrin::carve {

class CarveCancel {
 public:
  virtual ~CarveCancel() = default;
  // True once the run must stop; may be asked from the run's thread only.
  virtual bool cancel_requested() const = 0;
};

// nullptr never cancels.
inline bool cancel_requested(const CarveCancel* cancel) {
  return cancel != nullptr && cancel->cancel_requested();
}

class FlagCarveCancel final : public CarveCancel {
 public:
  void cancel() { flag_.store(true, std::memory_order_relaxed); }
  bool cancel_requested() const override { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace zephrin::carve
