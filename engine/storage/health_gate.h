// The engine side of the storage-health gate: the checks of request ids,
// revision texts and job states, the cancel of the one running read, and the
// scan's read evidence kept for the health dialog. The application state
// holds these records under its lock and supplies the conditions each step
// reads from it; nothing here touches a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/scan_control.h"
#include "engine/storage/health_enums.h"

namespace kld::engine {

inline constexpr std::string_view HEALTH_INVALID_REQUEST_TEXT = "Invalid storage health request";
inline constexpr std::string_view HEALTH_SOURCE_CHANGED_TEXT =
    "Storage health source changed; refresh sources and reopen review";
inline constexpr std::string_view HEALTH_NEEDS_REGISTERED_DISK_TEXT =
    "Storage health requires an unambiguous registered physical disk";
inline constexpr std::string_view HEALTH_REQUEST_CANCELLED_TEXT =
    "Storage health request cancelled";

// 1 to 128 characters, each "-", a digit or an ASCII letter.
bool valid_health_request_id(std::string_view id);

// The value of a canonical unsigned 64-bit decimal text (no sign, no leading
// zeros); anything else is the source-changed text.
std::expected<std::uint64_t, std::string_view> parse_revision_text(std::string_view text);

// "paused", "running", "stopping" and "verifying", exactly.
bool is_active_job_state(std::string_view state);

// Milliseconds since 1970 in decimal; none before 1970.
std::optional<std::string> unix_ms_text(std::chrono::system_clock::time_point when);
std::optional<std::string> now_unix_ms_text();

// The admitted read that is running: its request id and run control.
struct RunningHealthRead {
  std::string request;
  ScanControlPtr control;
};

// The cancel of the running read with this id. `operation` is the control
// in the source-operation slot: only a read still holding it is stopped (its
// stop flag and state set, its blocked device reads woken). False when there
// was nothing to stop.
std::expected<bool, std::string_view> cancel_running_health_read(
    const std::optional<RunningHealthRead>& running, const ScanControlPtr& operation,
    std::string_view request);

// The scan's read evidence, one slot.
enum class EvidenceSlotState : std::uint8_t { Empty, Armed, ObservedKnown, ObservedUnknown };

struct ScanReadEvidenceSlot {
  EvidenceSlotState state = EvidenceSlotState::Empty;
  std::string source_id;
  ScanControlPtr control;
  std::uint64_t generation = 0;
  std::uint64_t session = 0;
  std::string observed_at;  // milliseconds since 1970, decimal
  std::chrono::steady_clock::time_point observed_instant{};
  std::uint64_t read_requests = 0;
  std::uint64_t read_errors = 0;
  std::uint64_t unreadable_bytes = 0;  // with ObservedKnown only
};

// What the application state says at a scan's start.
struct ScanStartFacts {
  bool refresh_pending = false;
  bool listing_published = false;
  std::uint64_t inventory_generation = 0;
  bool source_registered = false;
};

// Empties the slot, then arms it for a scan of a listed or registered source
// started under the current listing.
void begin_scan_read_evidence(ScanReadEvidenceSlot& slot, std::string_view source_id,
                              std::uint64_t generation, std::uint64_t session,
                              ScanControlPtr control, const ScanStartFacts& facts);

// What the application state says when a scan ends, and when the dialog asks.
struct ScanStateFacts {
  bool source_unverified = false;
  bool cached_session = false;
  bool refresh_pending = false;
  std::uint64_t inventory_generation = 0;
  std::uint64_t session = 0;
  ScanControlPtr current_scan_control;
  std::optional<std::string> scan_source_id;
  bool scan_records_operation = false;
  bool scan_worker_running = false;
};

// The scan's end: the slot becomes observed with the run control's counters
// when it was armed or observed by this very scan of the same source under
// the current listing and session; an unverified or reopened session or a
// pending refresh empties it; otherwise it stays.
void record_scan_read_evidence(ScanReadEvidenceSlot& slot, const ScanControlPtr& control,
                               std::optional<std::uint64_t> unreadable_bytes,
                               const ScanStateFacts& facts,
                               std::chrono::system_clock::time_point wall,
                               std::chrono::steady_clock::time_point instant);

inline constexpr std::chrono::seconds SCAN_EVIDENCE_FRESH_FOR{300};

// The evidence as the health dialog is shown it.
struct ScanReadEvidenceView {
  HealthObservationState status = HealthObservationState::Unavailable;
  ReadErrorRisk risk = ReadErrorRisk::Unknown;
  std::optional<std::string> observed_at_ms;
  std::optional<std::uint64_t> age_ms;
  std::optional<std::string> read_requests;
  std::optional<std::string> read_errors;
  std::optional<std::string> unreadable_bytes;
  bool operator==(const ScanReadEvidenceView&) const = default;
};

ScanReadEvidenceView view_scan_read_evidence(const ScanReadEvidenceSlot& slot,
                                             std::string_view source_id,
                                             const ScanStateFacts& facts,
                                             std::chrono::steady_clock::time_point now);

}  // namespace kld::engine
