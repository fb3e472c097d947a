// The program's two settings (the session-cache folder and automatic saving)
// in keldara.json inside the default cache folder: read at start-up without
// ever failing it, written atomically through a temporary file beside it, and
// never through a link or onto anything but a regular file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/payloads/saved_session.h"
#include "app/shell/app_state.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr const char* SETTINGS_FILE_NAME = "keldara.json";
inline constexpr std::uint64_t MAX_SETTINGS_BYTES = 65'536;

struct Settings {
  std::string folder;
  bool autosave = true;
  bool operator==(const Settings&) const = default;
};

// The process-wide counter that numbers temporary settings files and new
// session files; every call answers a new value, starting at 0.
std::uint64_t next_file_sequence();
// Nanoseconds since 1970 now, 0 for an earlier clock.
std::uint64_t now_unix_nanos();
// "{nanos}-{pid}-{seq}": what makes a new file name unique, in this process
// and against every other.
std::string unique_file_stamp();

// The per-user application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share, with "keldara" joined; none without either.
std::optional<std::string> local_data_folder();

// `sessions` under the given folder, created (0700, parents too) and
// resolved; none when either step fails.
std::optional<std::string> default_cache_folder(const std::string& base);

struct LoadedSettings {
  Settings settings;
  std::string warning;  // "" when none
};

// The settings of `folder`/keldara.json; a missing file gives the defaults
// (that folder, autosave on) without a warning, any other failure the
// defaults with "Could not read cache settings: {e}. Using default user cache
// folder.".
LoadedSettings load_settings_file(const std::string& folder);

// The compact form written: {"folder":"...","autosave":true}.
std::expected<std::string, std::string> settings_json(const Settings& settings);

// Replaces `folder`/keldara.json in one step. A link (dangling or not) or a
// directory there: "Unsafe settings target"; a FIFO, socket or device:
// "Settings target is a special file". Nothing is written then.
std::expected<void, std::string> save_settings_file(const std::string& folder,
                                                    const Settings& settings);

// Whether a folder lies on a disk of the session's source (the output layer's
// destination check).
using DestinationDiskCheck =
    std::function<std::expected<bool, std::string>(const engine::SourceSpec&, const std::string&)>;

// The settings file lives in the default cache folder: where that folder is
// on the session's source disk, nothing is written there. The text names
// the file, since the user may have chosen a cache folder elsewhere.
inline constexpr std::string_view SETTINGS_FILE_ON_SOURCE = "Settings file is on the source disk";

// Writes the settings into the default cache folder while its disk is
// reserved (sharing `shared`, the chosen cache folder's reservation),
// refusing a folder on the session's source disk: by the session's source
// record, or by its source lease when the session has no rows.
std::expected<void, std::string> persist_cache_settings(
    const engine::SourceSpec* session_spec, const std::string& default_folder,
    const engine::DiskReservation* shared, const engine::DiskReservation* source_lease,
    const Settings& settings, const DestinationDiskCheck& destination_disk,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

std::string settings_not_persisted_warning(std::string_view error);

// The cache settings view of the locked record.
CacheSettings cache_settings_view(const AppStateInner& app);

}  // namespace kld::app
