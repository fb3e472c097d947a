// The setup hook (settings and cache folders into the record, once, before
// any command) and the close hook (the close request is always refused; the
// front end is told whether work is running and closes through the command
// that checks again).
#pragma once

#include <optional>
#include <string>

#include "app/shell/app_state.h"
#include "app/shell/shell_host.h"

namespace kld::app {

inline constexpr const char* CLOSE_REQUESTED_EVENT = "kld-close-requested";

// Fills the cache folders, automatic saving and the settings warning from
// the settings file under `data_folder` (local_data_folder() when none is
// given). Never fails; a poisoned lock skips the work.
void setup_app(ShellHost& host, const AppState& app,
               std::optional<std::string> data_folder = std::nullopt);

// A window event as the host reports it.
struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
};

// Busy without waiting: the lock held elsewhere or poisoned counts as busy.
bool busy_for_close(AppStateInner& app);

// On a close request: refuses it and emits the busy value.
void on_close_requested(ShellHost& host, const AppState& app, WindowEvent& event);

}  // namespace kld::app
