#include "engine/scan/interactive_lane.h"

#include <chrono>

namespace kld::engine {

namespace {

// How often a run waiting for the lane looks at its token and its control
// (a release wakes it at once).
constexpr std::chrono::microseconds LANE_WAIT_STEP{5000};

bool cancel_seen(const ScanControl& control, const CancelToken& token) {
  const RunState s = control.state();
  if (s == RunState::Cancelled) return true;
  if (s != RunState::Proceed && control.stop_flag()) return true;
  if (control.stop_requested()) return true;
  return token && token->load(std::memory_order_acquire);
}

}  // namespace

LaneRun::LaneRun(const ScanControlPtr& control, const LaneBudget& budget, CancelToken token)
    : control_(control) {
  if (interactive_scope_slot()) {
    refusal_ = NESTED_PREVIEW;
    return;
  }
  if (control_->lane_busy().exchange(true, std::memory_order_acq_rel)) {
    refusal_ = PREVIEW_LANE_BUSY;
    return;
  }
  owns_busy_ = true;
  // A background chunk holds the lock for one read; on a failing disk that
  // read can last minutes, so the wait gives way to a cancel.
  for (;;) {
    if (auto guard = control_->lane_lock().try_lock_for(LANE_WAIT_STEP)) {
      lock_.emplace(std::move(*guard));
      break;
    }
    if (cancel_seen(*control_, token)) {
      refusal_ = PREVIEW_CANCELLED;
      return;
    }
  }
  if (lock_->poisoned()) {
    lock_.reset();
    refusal_ = READ_LANE_UNAVAILABLE;
    return;
  }
  if (cancel_seen(*control_, nullptr)) {
    refusal_ = PREVIEW_CANCELLED;
    return;
  }
  begin_interactive_scope(control_, budget, std::move(token));
  scope_open_ = true;
  if (interactive_budget_state() != InteractiveState::Live) refusal_ = PREVIEW_CANCELLED;
}

LaneRun::~LaneRun() {
  if (scope_open_) end_interactive_scope();
  // Released while an exception from the operation unwinds, the guard marks
  // the lane poisoned.
  lock_.reset();
  if (owns_busy_) control_->lane_busy().store(false, std::memory_order_release);
}

std::optional<std::string> LaneRun::verdict() const {
  if (interactive_budget_state() == InteractiveState::Live) return std::nullopt;
  return std::string(interactive_deadline_passed() ? PREVIEW_TIME_EXCEEDED : PREVIEW_CANCELLED);
}

}  // namespace kld::engine
