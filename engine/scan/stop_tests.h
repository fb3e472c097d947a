// The small stop tests that carving runs, validators and probes are handed
// through the library's cancel interface (zephrin/block/cancel_hook.h). Each
// answers true when the caller must stop.
#pragma once

#include <chrono>

#include "engine/sources/scan_control.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deep scan's carving: the continue check of its control (an ended scope
// stops; without a scope a pause holds it in 80 ms sleeps; then stop unless
// the control is live).
bool deep_scan_should_stop(const ScanControl& control);
// The integrity assessment: the deadline has come, or the thread's scope has
// ended.
bool deadline_or_scope_stop(SteadyTime deadline);
// Carving inside the integrity assessment: the inner test says stop; or,
// inside a scope, its budget is spent or keeps less than 1 MiB or fewer than
// 8 reads in reserve; or the deadline has come.
bool carve_stop_with_reserve(const zephrin::block::CancelHook* inner, SteadyTime deadline);
// EXT probing inside the interactive lane: the scope has ended, or a read
// charge was refused; never without a scope.
bool interactive_budget_exhausted();

inline constexpr std::uint64_t CARVE_RESERVE_BYTES = 1'048'576;
inline constexpr std::uint64_t CARVE_RESERVE_READS = 8;

class DeepScanStop final : public zephrin::block::CancelHook {
 public:
  explicit DeepScanStop(const ScanControl& control) : control_(control) {}
  bool cancel_requested() const override { return deep_scan_should_stop(control_); }

 private:
  const ScanControl& control_;
};

class DeadlineOrScopeStop final : public zephrin::block::CancelHook {
 public:
  explicit DeadlineOrScopeStop(SteadyTime deadline) : deadline_(deadline) {}
  bool cancel_requested() const override { return deadline_or_scope_stop(deadline_); }

 private:
  SteadyTime deadline_;
};

class CarveStopWithReserve final : public zephrin::block::CancelHook {
 public:
  CarveStopWithReserve(const zephrin::block::CancelHook* inner, SteadyTime deadline)
      : inner_(inner), deadline_(deadline) {}
  bool cancel_requested() const override { return carve_stop_with_reserve(inner_, deadline_); }

 private:
  const zephrin::block::CancelHook* inner_;
  SteadyTime deadline_;
};

class InteractiveBudgetStop final : public zephrin::block::CancelHook {
 public:
  bool cancel_requested() const override { return interactive_budget_exhausted(); }
};

}  // namespace kld::engine
