// Starting a scan and the scan thread's body. A request is checked against
// the current session under the lock (fresh scan, continuation or resumed
// deep scan), its source re-verified without the lock, the session reset
// and one detached thread started. The thread runs the scan, writes exactly
// one final state, saves the session when automatic saving applies and
// raises the completion notification.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell/app_state.h"
#include "app/shell/completion_notify.h"
#include "app/shell/session_files.h"
#include "app/shell/source_ticket.h"
#include "engine/records/scan_outcome.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_progress.h"
#include "engine/scan/scan_settings.h"
#include "platform/desktop_notify.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr const char* FAILED_TO_SPAWN_THREAD = "failed to spawn thread";
inline constexpr const char* PARSER_STOPPED_FINAL =
    "The parser stopped unexpectedly. Existing results have been retained.";
inline constexpr const char* SAVING_SCAN_CACHE = "Saving scan cache\u2026";

struct ScanRequest {
  std::string source_id;
  std::string mode;
  std::optional<std::vector<std::string>> formats;  // none: no formats
  std::optional<std::string> profile;               // none: "balanced"
  std::optional<std::uint64_t> continue_session;
  bool resume_coverage = false;
  bool usn_journal = false;
};

// The scan stopped on an unexpected failure caught inside it.
struct ScanInternalFault {};
using ScanRunResult = std::variant<engine::ScanOutcome, std::string, ScanInternalFault>;

// What the notification needs: the user's settings and where it is shown.
struct CompletionHandle {
  std::shared_ptr<const CompletionNotifications> settings;
  std::shared_ptr<kld::platform::NotificationDisplay> display;
};

struct ScanThreadPayload;

// The layers a scan start and its thread reach. The read-evidence hooks are
// storage health's; empty ones do nothing.
struct ScanServices {
  std::function<ScanRunResult(const engine::SourceSpec&, engine::ScanMode,
                              const engine::ScanSettings&, const engine::ScanControlPtr&,
                              engine::ScanSink&)>
      run;
  std::function<std::expected<std::pair<engine::SourceSpec, engine::DiskReservation>, std::string>(
      engine::SourceSpec, const engine::DiskReservation*, const engine::ScanControlPtr&)>
      verify;
  // The refusal of a cache folder that shares the source's disks.
  std::function<std::expected<void, std::string>(const engine::DiskReservation&,
                                                 const std::string& folder)>
      check_cache_location;
  SessionSaveServices save;
  std::function<void(AppStateInner&, const std::string& source_id, std::uint64_t session,
                     const engine::ScanControlPtr&)>
      begin_read_evidence;
  std::function<void(AppStateInner&, const engine::ScanControlPtr&, bool ended_with_outcome)>
      record_read_evidence;
  // Starts the scan thread with the payload; false when it could not be
  // created. Empty: one unnamed detached thread.
  std::function<bool(ScanThreadPayload)> spawn;
};

// The environment the program's scans run in: the partition rule, the
// content gates of the session's sources (source proof and acquisition
// map), the journal steps and the disk identity judged by `topology`.
engine::ScanEnvironment system_scan_environment(const kld::platform::DiskTopology& topology);

// run_scan with the system's environment (an exception escaping it is the
// internal fault), verify_mapped_image_source, check_cache_location and the
// save services, every disk judged by `topology` (the machine's own unless
// a test names another).
std::shared_ptr<const ScanServices> system_scan_services(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// The same services with every progress report of a scan also handed to
// `seen` as the publisher gets it (a test driver shows the phases so);
// nothing else changes.
std::shared_ptr<const ScanServices> observed_scan_services(
    std::shared_ptr<const ScanServices> services,
    std::function<void(const engine::ScanProgress&)> seen);

// What the scan thread is handed.
struct ScanThreadPayload {
  engine::SourceSpec spec;
  std::optional<std::uint64_t> continuation;
  CompletionHandle handle;
  engine::ScanSettings settings;
  engine::ScanMode mode;
  engine::ScanControlPtr control;
  AppState app;
  std::unordered_map<std::string, std::size_t> known_candidates;
  std::uint64_t session = 0;
  std::shared_ptr<const ScanServices> services;
};

// Checks, verifies, resets and starts the scan thread; the session number of
// the started scan or the one refusal, with the session unchanged. The
// ticket is the request's claim of the source-operation slot.
std::expected<std::uint64_t, std::string> start_scan_session(
    const AppState& app, const ScanRequest& request, OperationTicket ticket,
    CompletionHandle handle, std::shared_ptr<const ScanServices> services);

// The scan thread's body: never fails, every end becomes a final state.
void scan_worker_finish(ScanThreadPayload payload);

// True when the SourceSpec is a managed acquisition image.
bool is_managed_acquisition(const engine::SourceSpec& spec);

}  // namespace kld::app
