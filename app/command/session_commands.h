#pragma once
// The session cache through commands: saving the current session, reopening
// a saved one, the cache folder and automatic-save settings, and the listing
// and deletion of saved sessions. No body touches the file system while it
// holds the application lock; the scan state's cache_busy keeps other cache
// and source operations out meanwhile.

#include "app/command/dispatcher.h"

namespace kld::app {

inline constexpr std::string_view SAVE_BUSY =
    "Stop the scan and wait for other operations before saving";
inline constexpr std::string_view CACHE_SETTINGS_BUSY =
    "Stop or finish pending operations before changing cache storage";
inline constexpr std::string_view NO_DEFAULT_CACHE_FOLDER =
    "Cannot resolve default user cache directory";
inline constexpr std::string_view SELECT_EXISTING_FOLDER = "Select an existing folder";
inline constexpr std::string_view CACHE_ON_SOURCE_DISK =
    "Cache folder is on the source physical disk";
inline constexpr std::string_view CACHE_STORAGE_UNAVAILABLE = "Cache storage unavailable";

void wire_session_commands(Dispatcher& dispatcher);

}  // namespace kld::app
