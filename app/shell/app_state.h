// The one shared application record and its lock. The scan publisher's part
// of the session (live scan state and result store under the poisoning lock)
// is the base of the record, so a scan, a command and the close hook all take
// the same lock: there is no second one and no lock order to keep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/shell/thumbnail_cache.h"
#include "app/payloads/scan_replies.h"
#include "base/poisoning_mutex.h"
#include "engine/records/source_row.h"
#include "engine/scan/scan_progress.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/lost_partition_search.h"
#include "engine/sources/source_operation.h"
#include "engine/sources/storage_identity.h"
#include "engine/store/candidate_row.h"
#include "engine/store/result_store.h"
#include "engine/store/selection_commands.h"
#include "engine/storage/health_gate.h"
#include "engine/sources/storage_identity.h"

namespace kld::engine {
struct ReconstructionSession;
}

namespace kld::app {

inline constexpr const char* SESSION_UNAVAILABLE = "Session unavailable";

// A flag shared with a worker that polls it; raising it never waits.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// A request slot: the request's id and the flag that stops it.
struct RequestSlot {
  std::string id;
  CancelFlag stop;
};

// A job kept in the record only for its flag.
struct FlaggedJob {
  CancelFlag flag;
};

// The reconstruction request now running: what it was admitted for, its
// cancel flag (shared with its lease and read by the engine) and its
// generation.
struct ReconstructionRun {
  std::string request;
  std::string candidate;
  std::uint64_t session = 0;
  std::uint64_t candidate_revision = 0;
  CancelFlag flag;  // cancel
  std::uint64_t generation = 0;
};

// The kept result of a reconstruction search, under the token the front end
// was given. `invalidated` is the engine session's own flag: raising it stops
// whatever still reads the session.
struct StoredReconstruction {
  std::string token;
  std::string candidate;
  std::uint64_t session = 0;
  std::uint64_t candidate_revision = 0;
  std::shared_ptr<engine::ReconstructionSession> engine_session;
  CancelFlag invalidated;
  engine::DiskReservation lease_disks;
};

// The open EXT review: two texts, the shared evidence document and the scan
// session it was bound in.
struct ExtReview {
  std::string source_id;
  std::string review_id;
  std::shared_ptr<const void> document;
  std::uint64_t session = 0;
};

// The one running EXT operation: its request id and its control, the one
// the source-operation slot holds while it runs.
struct ExtEvidenceRequest {
  std::string request;
  engine::ScanControlPtr control;
};

// The session's source reader kept between reads, with its own reservation.
struct CachedSourceReader {
  std::shared_ptr<const void> reader;
  engine::DiskReservation reservation;
};

// One registered source: the listed row and how it is opened.
struct RegisteredSource {
  engine::Source row;
  engine::SourceSpec spec;
};

// The one disk-imaging job, kept after it ends so its final status stays
// readable: its status as the front end reads it and the source-operation
// control the run, the pause and the stop share.
struct AcquisitionJob {
  AcquisitionStatus status;
  engine::ScanControlPtr control;
};

// The kept result of a lost-partition search, for selecting one of its
// candidates: the ticket it was answered under, the scan session current
// then, the search's outcome and the reservation of the image's disks, held
// as long as the report is.
struct StoredPartitionReport {
  std::uint64_t ticket = 0;
  std::uint64_t session = 0;
  engine::PartitionSearchOutcome report;
  engine::DiskReservation reservation;
};

// Photo metadata read while the store was shared, applied when a save ends.
struct PendingPhotoUpdate {
  std::string candidate_id;
  kld::store::PhotoMetadata photo;
};

// The last sample the read rate is computed from.
struct ReadRateSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t bytes_read = 0;
};

// The application record. `state` (the live scan state, the `scan_state` of
// the record) and `store` (the result store) come from the scan session; the
// lock is its `mutex`.
struct AppStateInner : engine::LiveScanSession {
  // Session and its source.
  std::optional<engine::DiskReservation> source_lease;
  std::optional<CachedSourceReader> cached_source_reader;
  std::shared_ptr<const void> opened_source;
  std::uint64_t live_candidate_count = 0;  // 0 when the rows are in the store
  std::optional<StoredPartitionReport> partition_report;
  std::uint64_t partition_ticket_counter = 0;
  // The rows of a session reopened without its source (metadata only).
  std::shared_ptr<kld::store::LiveRowList> live_rows;
  // Which stored rows changed in place: revision -> row, and row -> its
  // latest revision.
  std::map<std::uint64_t, std::size_t> candidate_updates;
  std::unordered_map<std::size_t, std::uint64_t> candidate_update_rows;
  kld::store::SelectionHolder selection;
  std::optional<PendingPhotoUpdate> pending_photo_update;
  std::optional<engine::ScanReadEvidenceSlot> scan_read_evidence;

  // Long work and requests.
  std::optional<FlaggedJob> running_job;       // flag: cancel
  std::optional<FlaggedJob> pending_scan_job;  // flag: stop
  std::optional<RequestSlot> thumbnail_request;
  std::optional<RequestSlot> preview_request;
  std::optional<ReconstructionRun> reconstruction_run;
  std::uint64_t reconstruction_generation = 0;  // the last one handed out
  std::optional<StoredReconstruction> stored_reconstruction;
  std::optional<ExtReview> ext_review;
  std::optional<ExtEvidenceRequest> ext_evidence_request;
  std::optional<AcquisitionJob> acquisition_job;
  std::uint64_t acquisition_ticket_counter = 0;
  ThumbnailCache thumbnail_cache;
  std::optional<std::chrono::steady_clock::time_point> last_thumbnail_end;

  // Run controls and busy flags.
  engine::ScanControlPtr scan_control;
  engine::ScanControlPtr scan_progress_control;
  engine::SourceOperationSlot source_operation;
  std::optional<std::chrono::steady_clock::time_point> scan_started;
  std::optional<std::chrono::steady_clock::time_point> stop_requested;
  std::optional<ReadRateSample> read_rate_sample;
  std::uint64_t candidate_reads = 0;
  bool candidate_work = false;
  bool autosave = false;
  bool source_identity_unavailable = false;

  // Sources.
  std::unordered_map<std::string, RegisteredSource> sources;
  std::uint64_t source_id_counter = 0;

  // The storage inventory of the source list: its revision, the refresh in
  // progress, whether one ever committed, the identities of the listed
  // physical disks (source id -> identity) and which disk each listed volume
  // lies on (volume id -> physical id). The health read in progress, if any.
  std::uint64_t storage_inventory_revision = 0;
  bool storage_inventory_busy = false;
  bool storage_inventory_committed = false;
  std::unordered_map<std::string, engine::HealthDiskIdentity> storage_disk_map;
  std::unordered_map<std::string, std::string> volume_disk_map;
  std::optional<engine::RunningHealthRead> storage_health_request;
  // The revision the last listing committed at: that listing is published
  // (in force) while it is still the current revision.
  std::uint64_t storage_inventory_committed_revision = 0;

  // Cache folders, settings and the session's files.
  std::optional<std::string> cache_folder;
  std::optional<std::string> default_cache_folder;
  std::optional<std::string> session_cache_name;  // bound file name
  std::optional<std::string> session_file;        // last-saved path
  std::optional<std::string> last_saved;          // opened-from path
  std::string warning;
};

// The shared handle every holder keeps its own copy of.
using AppState = std::shared_ptr<AppStateInner>;

// Every member empty, the default scan state and a new empty store.
AppState app_state_new();

using AppGuard = kld::base::PoisoningMutex::Guard;

// The lock, waiting for it; "Session unavailable" (with the lock already
// released) when a holder failed while holding it.
std::expected<AppGuard, std::string> lock_app(AppStateInner& app);

// A scan runs, a candidate batch runs, the cache or a source operation is
// busy, or interactive reads are in flight.
bool app_busy(const AppStateInner& app);

// The second managed state: read and written without the lock.
struct CompletionNotifications {
  std::atomic<std::size_t> language{0};  // index into the notification languages; 0 is "en"
  std::atomic<bool> enabled{true};
};

}  // namespace kld::app
