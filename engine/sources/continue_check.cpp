#include "engine/sources/continue_check.h"

#include <thread>

#include "engine/sources/interactive_scope.h"

namespace kld::engine {

bool run_may_continue(const ScanControl& control, bool wait_while_paused) {
  const InteractiveState scope = interactive_budget_state();
  if (scope == InteractiveState::Ended) return false;
  RunState s = control.state();
  if (scope == InteractiveState::NoScope && wait_while_paused) {
    while (s == RunState::Paused) {
      std::this_thread::sleep_for(PAUSE_POLL);
      s = control.state();
    }
  }
  if (s == RunState::Cancelled) return false;
  if (s == RunState::Proceed) return true;
  return !control.stop_flag();
}

namespace {
std::expected<void, std::string> check_with_text(const ScanControl& control, const char* text) {
  if (run_may_continue(control, /*wait_while_paused=*/true)) return {};
  return std::unexpected(std::string(text));
}
}  // namespace

std::expected<void, std::string> check_verification_cancel(const ScanControl& control) {
  return check_with_text(control, zephrin::block::VERIFICATION_CANCELLED);
}

std::expected<void, std::string> check_split_verification_cancel(const ScanControl& control) {
  return check_with_text(control, SPLIT_VERIFICATION_STOPPED);
}

}  // namespace kld::engine
