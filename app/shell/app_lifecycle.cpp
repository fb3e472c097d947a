/*
 * Both hooks use the record's one lock but take it differently: setup waits for it and keeps it
 * through the settings read, while the close path only tries it, so that a window event is not
 * held up by a long command.
 */
#include "app/shell/app_lifecycle.h"

#include "app/shell/settings_file.h"

namespace kld::app {

void setup_app(ShellHost& host, const AppState& app, std::optional<std::string> data_folder) {
  if (host.has_main_window()) host.style_main_window();
  auto guard = lock_app(*app);
  if (!guard) return;
  if (!data_folder) data_folder = local_data_folder();
  std::optional<std::string> folder;
  if (data_folder) folder = default_cache_folder(*data_folder);
  if (!folder) {
    // Reached when either the data folder or the cache folder below it cannot be had; the folders
    // and autosave then keep their initial values.
    app->warning =
        "Cannot resolve default user cache directory; choose a cache folder before saving.";
    return;
  }
  // Read under the lock: no command is served before setup ends.
  LoadedSettings loaded = load_settings_file(*folder);
  app->default_cache_folder = *folder;
  app->cache_folder = std::move(loaded.settings.folder);
  app->autosave = loaded.settings.autosave;
  app->warning = std::move(loaded.warning);
}

bool busy_for_close(AppStateInner& app) {
  auto guard = app.mutex.try_lock();
  if (!guard || guard->poisoned()) return true;
  return app_busy(app);
}

void on_close_requested(ShellHost& host, const AppState& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  event.close_prevented = true;
  const bool busy = busy_for_close(*app);
  (void)host.emit(CLOSE_REQUESTED_EVENT, busy ? "true" : "false");
}

}  // namespace kld::app
