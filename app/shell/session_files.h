// The session's .kldscan files: the names new ones get, a save of the current
// session (the file written without the lock, under the target disk's
// reservation), the listing of the cache folder and the deletion of one file.
// Which folder a file is in and whether it is one of the session's own are
// decided by the (device, inode) of opened descriptors, never by path text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/payloads/saved_session.h"
#include "app/shell/app_state.h"
#include "engine/cache/cache_writer.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr std::size_t MAX_SESSION_DIR_ENTRIES = 20'000;
inline constexpr std::size_t MAX_LISTED_SESSIONS = 500;
inline constexpr std::size_t SESSION_SLUG_CHARS = 32;

// Appends at most `limit` characters of `text` to `out`: ASCII letters and
// digits as they are, any other character (an invalid UTF-8 byte counting as
// one) as "-".
void slugify_name(std::string_view text, std::size_t limit, std::string& out);

// "scan-{slug}-{nanos}-{pid}-{seq}.kldscan".
std::string session_file_name(std::string_view label);

// The extension after the last dot is "kldscan" in any case; a name that
// starts with its only dot, or "..", has none.
bool is_saved_session_file_name(std::string_view name);

// What a save needs from the layers around it: the writer's checks, and the
// reservation of the target folder's disk held while the file is written.
struct SessionSaveServices {
  engine::CacheSaveChecks checks;
  std::function<std::expected<engine::DiskReservation, std::string>(const std::string& folder)>
      reserve_folder;
};
// The reservations and destination checks over `topology` (the machine's
// own unless a test names another).
SessionSaveServices system_session_save_services(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// Saves the current session into `folder` under a new name, or into the
// configured cache folder under the bound name. The caller has set
// cache_busy; it is cleared here. The outcome is recorded in the scan state
// ("Cache saved: {path} · {identity}", or "Cache not saved: {e}. Results
// remain in RAM; choose safe storage and Save session." with state
// "failed"), and answered.
std::expected<std::string, std::string> save_session_cache(const AppState& app,
                                                           const std::optional<std::string>& folder,
                                                           const SessionSaveServices& services);

// The files in use: the opened-from file, the last-saved file, and the
// configured folder joined with the bound name, each when known.
std::vector<std::string> session_cache_location(const AppStateInner& app);

// The newest 500 saved sessions of a folder (regular files only, no content
// read, at most 20,000 entries looked at), newest first, then by name.
std::expected<std::vector<SavedSession>, std::string> list_saved_session_files(
    const std::string& folder);

// Marks the entries that are one of the current files (same device and inode).
void mark_open_session_files(std::vector<SavedSession>& entries,
                             const std::vector<std::string>& current_files);

// The deletion's first check of the path it is given, in its own words: a
// relative path names no saved session file, and a ".." step leaves the
// folder it seems to name.
std::expected<void, std::string> check_deleted_session_path(std::string_view target);

// Deletes one saved session of the cache folder after checking, on the open
// descriptor, that it is that folder's own single-linked file, not one of the
// current files, and a valid saved session.
std::expected<void, std::string> delete_saved_session_file(
    const std::string& cache_folder, const std::string& target,
    const std::vector<std::string>& current_files);

}  // namespace kld::app
