/*
 * Works out the stop answers that the CancelHook classes pass on, from a scan control, the steady
 * clock and the interactive scope.
 */
#include "engine/scan/stop_tests.h"

#include "engine/sources/continue_check.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {

bool deep_scan_should_stop(const ScanControl& control) { return !scan_may_continue(control); }

bool deadline_or_scope_stop(SteadyTime deadline) {
  return std::chrono::steady_clock::now() >= deadline ||
         interactive_budget_state() == InteractiveState::Ended;
}

bool carve_stop_with_reserve(const zephrin::block::CancelHook* inner, SteadyTime deadline) {
  if (zephrin::block::cancel_requested(inner)) return true;
  // Outside a scope there is no budget to guard, so only the inner hook and the deadline count.
  if (const auto& scope = interactive_scope_slot()) {
    if (scope->budget_exhausted || scope->bytes_left < CARVE_RESERVE_BYTES ||
        scope->reads_left < CARVE_RESERVE_READS)
      return true;
  }
  return std::chrono::steady_clock::now() >= deadline;
}

bool interactive_budget_exhausted() {
  switch (interactive_budget_state()) {
    case InteractiveState::Ended:
      return true;
    case InteractiveState::NoScope:
      return false;
    case InteractiveState::Live:
      // The slot is followed only in this state; without a scope there would be nothing to point
      // to.
      return interactive_scope_slot()->budget_exhausted;
  }
  // Reached only by a value outside the three states, which is answered with a stop.
  return true;
}

}  // namespace kld::engine
