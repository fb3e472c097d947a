// Reopening a saved .kldscan as the current session: the file read, its
// source re-verified and its rows imported without the lock, then under the
// lock the source re-bound to a registry entry (or to an offline row that
// is never registered) and the session replaced. Beside it the three small
// operations the candidate commands share under the lock: putting a re-read
// row back, storing photo metadata read on a photo, and deciding whether an
// interactive read may run now.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/shell/app_state.h"
#include "app/shell/source_ticket.h"
#include "engine/cache/usn_reconnect.h"
#include "engine/scan/scan_volumes.h"
#include "platform/disk_topology.h"

namespace kld::app {

inline constexpr const char* PREVIEW_IDENTITY_REFUSAL =
    "Source identity could not be verified; reopen the saved session or start a new scan";
inline constexpr const char* PREVIEW_UNAVAILABLE = "Preview temporarily unavailable";
inline constexpr const char* PREVIEW_WAITS =
    "Preview waits for source verification or targeted scan to finish";

struct OpenSessionRequest {
  std::string path;
  // The session's disk reservations when the request was made.
  std::optional<engine::DiskReservation> reservation;
};

// The layers a reopen reaches: the journal rescan of a verified change-
// journal session, the partition rule and the disk topology.
struct ReopenServices {
  engine::UsnReconnectSteps usn_steps;
  engine::VolumeProbes probes;
  const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology();
};
// Every disk judged by `topology` (the machine's own unless a test names
// another).
ReopenServices system_reopen_services(
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// Makes the file's scan the current session under the next session number,
// or answers one refusal; a file that does not load leaves the previous
// session with "Could not reopen cache: {error}".
std::expected<void, std::string> open_source_session(const AppState& app,
                                                     const OpenSessionRequest& request,
                                                     const OperationTicket& ticket,
                                                     const ReopenServices& services);

// Under the lock. The refreshed row replaces stored row `index` when it
// still describes the same file and nobody else holds the store.
void refresh_candidate(AppStateInner& app, std::size_t index, kld::store::CandidateEntry refreshed);

// Under the lock. Stores the metadata on a "Photos" row that has none, or
// keeps it as the pending update while the store is shared.
void ensure_photo_metadata(AppStateInner& app, const std::string& candidate_id,
                           kld::store::PhotoMetadata photo);

// Under the lock. The control an interactive read runs under, or why it
// may not run now.
std::expected<engine::ScanControlPtr, std::string> check_preview_allowed(const AppStateInner& app);

}  // namespace kld::app
