// The caller's run control handed to long verifications (image opens).
// The library never inspects it; it only asks it at its check points.
#pragma once

#include <atomic>
#include <expected>
#include <string>

namespace zephrin::block {

inline constexpr const char* VERIFICATION_CANCELLED = "Source verification cancelled";

class CancelHook {
 public:
  virtual ~CancelHook() = default;
  // Success, or the refusal text ("Source verification cancelled"). May
  // block while the caller's operation is paused.
  virtual std::expected<void, std::string> check_verification_cancel() const = 0;
};

// A hook over a plain flag, for tools and tests.
class FlagCancelHook final : public CancelHook {
 public:
  void cancel() { cancelled_.store(true); }
  std::expected<void, std::string> check_verification_cancel() const override {
    if (cancelled_.load()) return std::unexpected(std::string(VERIFICATION_CANCELLED));
    return {};
  }

 private:
  std::atomic<bool> cancelled_{false};
};

// Checks an optional hook (nullptr: never cancelled).
inline std::expected<void, std::string> check_verification_cancel(const CancelHook* hook) {
  if (hook == nullptr) return {};
  return hook->check_verification_cancel();
}

}  // namespace zephrin::block
