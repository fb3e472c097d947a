/*
 * Makes the shared record and its flags and puts one poison check in front of the lock, so a
 * caller that receives a guard knows no earlier holder failed.
 */
#include "app/shell/app_state.h"

namespace kld::app {

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

AppState app_state_new() { return std::make_shared<AppStateInner>(); }

std::expected<AppGuard, std::string> lock_app(AppStateInner& app) {
  AppGuard guard = app.mutex.lock();
  if (guard.poisoned()) return std::unexpected(std::string(SESSION_UNAVAILABLE));
  return guard;
}

bool app_busy(const AppStateInner& app) {
  return app.scan_control != nullptr || app.candidate_work || app.state.cache_busy ||
         app.candidate_reads != 0;
}

}  // namespace kld::app
