// The caller's run control as the library sees it: one question, asked at
// the library's check points (between chunks and hits, inside long searches,
// at every verification step of an image open). The library never inspects
// the control itself. The scan engine's run control answers it; tools and
// tests use the flag below.
#pragma once

#include <atomic>
#include <expected>
#include <string>

namespace zephrin::block {

inline constexpr const char* VERIFICATION_CANCELLED = "Source verification cancelled";

class CancelHook {
 public:
  virtual ~CancelHook() = default;
  // True once the operation must stop. Asked often, so it must be cheap.
  virtual bool cancel_requested() const = 0;
  // The same question at a verification point: success, or the refusal text
  // ("Source verification cancelled"). A run control may wait here while its
  // operation is paused.
  virtual std::expected<void, std::string> check_verification_cancel() const {
    if (cancel_requested()) return std::unexpected(std::string(VERIFICATION_CANCELLED));
    return {};
  }
};

// A hook over a plain flag, for tools and tests.
class FlagCancelHook final : public CancelHook {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancel_requested() const override { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// An optional hook: nullptr never cancels.
inline bool cancel_requested(const CancelHook* hook) {
  return hook != nullptr && hook->cancel_requested();
}
inline std::expected<void, std::string> check_verification_cancel(const CancelHook* hook) {
  if (hook == nullptr) return {};
  return hook->check_verification_cancel();
}

}  // namespace zephrin::block
