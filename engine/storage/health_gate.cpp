/*
 * Checks the texts that come with health requests, cancels a running health read, and keeps what a
 * scan's reads have shown of its source. That evidence lives in one slot: begin_scan_read_evidence
 * arms it, record_scan_read_evidence fills it once the scan's worker has stopped, and
 * view_scan_read_evidence turns it into a report without changing it. Source id, inventory
 * generation, session and control tie the slot to one scan, and recording and viewing both compare
 * them with the current facts.
 */
#include "engine/storage/health_gate.h"

#include <array>
#include <charconv>

namespace kld::engine {

bool valid_health_request_id(std::string_view id) {
  // From 1 to 128 characters, limited to ASCII letters, digits and "-". The explicit ranges below
  // do not depend on the locale.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

std::expected<std::uint64_t, std::string_view> parse_revision_text(std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  // "7x" stops before the end, and 18446744073709551616 overflows and sets ec; "007" parses as 7
  // but is not equal to "7". All of these give the same error text.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars takes no sign; writing the value back refuses leading zeros.
  if (text.empty() || ec != std::errc{} || p != end || std::to_string(v) != text)
    return std::unexpected(HEALTH_SOURCE_CHANGED_TEXT);
  return v;
}

bool is_active_job_state(std::string_view state) {
  // Compared exactly, so "Running" is not active.
  static constexpr std::array<std::string_view, 4> ACTIVE = {"paused", "running", "stopping",
                                                             "verifying"};
  for (auto a : ACTIVE)
    if (state == a) return true;
  return false;
}

std::optional<std::string> unix_ms_text(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // Times before 1970 have no text. The cast cuts toward zero, so half a millisecond before the
  // epoch still gives "0".
  if (ms.count() < 0) return std::nullopt;
  return std::to_string(ms.count());
}

std::optional<std::string> now_unix_ms_text() {
  return unix_ms_text(std::chrono::system_clock::now());
}

std::expected<bool, std::string_view> cancel_running_health_read(
    const std::optional<RunningHealthRead>& running, const ScanControlPtr& operation,
    std::string_view request) {
  // A badly formed id is an error, while a well-formed one that does not match the running read
  // gives a plain false below.
  if (!valid_health_request_id(request)) return std::unexpected(HEALTH_INVALID_REQUEST_TEXT);
  // The control must be the very same object as `operation`, so a matching request id alone cannot
  // stop a read that belongs to another operation.
  if (!running || running->request != request || !running->control || running->control != operation)
    return false;
  // Cancelled unless already proceeding, and the blocked device reads woken.
  running->control->request_stop();
  return true;
}

void begin_scan_read_evidence(ScanReadEvidenceSlot& slot, std::string_view source_id,
                              std::uint64_t generation, std::uint64_t session,
                              ScanControlPtr control, const ScanStartFacts& facts) {
  // Cleared before the checks, so a scan that may not be recorded leaves an empty slot and not the
  // evidence of an earlier scan.
  slot = ScanReadEvidenceSlot{};
  if (facts.refresh_pending || !facts.listing_published ||
      generation != facts.inventory_generation || !facts.source_registered)
    return;
  slot.state = EvidenceSlotState::Armed;
  slot.source_id = std::string(source_id);
  slot.control = std::move(control);
  slot.generation = generation;
  slot.session = session;
}

void record_scan_read_evidence(ScanReadEvidenceSlot& slot, const ScanControlPtr& control,
                               std::optional<std::uint64_t> unreadable_bytes,
                               const ScanStateFacts& facts,
                               std::chrono::system_clock::time_point wall,
                               std::chrono::steady_clock::time_point instant) {
  // These three facts empty the slot. The mismatches tested further down only return, leaving the
  // slot as it was.
  if (facts.source_unverified || facts.cached_session || facts.refresh_pending) {
    slot = ScanReadEvidenceSlot{};
    return;
  }
  // An already observed slot passes too, so a later call for the same scan replaces the earlier
  // figures.
  if (slot.state == EvidenceSlotState::Empty || slot.session != facts.session ||
      slot.generation != facts.inventory_generation || !control || slot.control != control ||
      facts.current_scan_control != control)
    return;
  // Nothing is taken while the worker runs, so the call has to come after it has stopped.
  if (facts.scan_source_id != slot.source_id || facts.scan_records_operation ||
      facts.scan_worker_running)
    return;
  // An unknown byte count is stored as 0, and only the state tells it from a true 0. The view
  // therefore gives the byte count only for ObservedKnown.
  slot.state =
      unreadable_bytes ? EvidenceSlotState::ObservedKnown : EvidenceSlotState::ObservedUnknown;
  slot.unreadable_bytes = unreadable_bytes.value_or(0);
  slot.observed_at = unix_ms_text(wall).value_or("0");
  // Age is measured from this steady instant, so setting the wall clock does not change freshness;
  // the wall time above is only reported.
  slot.observed_instant = instant;
  slot.read_requests = control->read_requests();
  slot.read_errors = control->read_failures();
}

ScanReadEvidenceView view_scan_read_evidence(const ScanReadEvidenceSlot& slot,
                                             std::string_view source_id,
                                             const ScanStateFacts& facts,
                                             std::chrono::steady_clock::time_point now) {
  const bool observed = slot.state == EvidenceSlotState::ObservedKnown ||
                        slot.state == EvidenceSlotState::ObservedUnknown;
  // Checked again here because the facts may have changed since recording. An armed slot or any
  // mismatch gives the default view.
  const bool valid =
      observed && slot.source_id == source_id && slot.generation == facts.inventory_generation &&
      slot.session == facts.session && facts.current_scan_control &&
      facts.current_scan_control == slot.control && facts.scan_source_id == source_id &&
      !facts.scan_records_operation && !facts.cached_session && !facts.source_unverified &&
      !facts.refresh_pending && !facts.scan_worker_running;
  ScanReadEvidenceView view;
  if (!valid) return view;
  // A monotonic clock never runs back; an instant after `now` is age 0.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(now - slot.observed_instant, std::chrono::steady_clock::duration::zero()));
  // The age is cut to whole seconds before the comparison, so 1999 ms counts as 1 s. A stale view
  // carries its status and none of the figures.
  if (std::chrono::duration_cast<std::chrono::seconds>(age) >= SCAN_EVIDENCE_FRESH_FOR) {
    view.status = HealthObservationState::Stale;
    return view;
  }
  const bool known = slot.state == EvidenceSlotState::ObservedKnown;
  view.status = HealthObservationState::Observed;
  // One read error is enough, even when the unreadable bytes are unknown. With 5 requests, no
  // errors and a known 0 bytes the risk is NoReadErrorsObserved; with 0 requests or an unknown
  // count it keeps its default.
  if (slot.read_errors > 0 || (known && slot.unreadable_bytes > 0))
    view.risk = ReadErrorRisk::ReadErrorsObserved;
  else if (known && slot.read_requests > 0)
    view.risk = ReadErrorRisk::NoReadErrorsObserved;
  view.observed_at_ms = slot.observed_at;
  view.age_ms = static_cast<std::uint64_t>(age.count());
  view.read_requests = std::to_string(slot.read_requests);
  view.read_errors = std::to_string(slot.read_errors);
  if (known) view.unreadable_bytes = std::to_string(slot.unreadable_bytes);
  return view;
}

}  // namespace kld::engine
