/*
 * Applies a scan's updates to the live session, one at a time under its lock, which also covers
 * the sink's limit flag and identity index while an update is applied. Updates for another session
 * are dropped before their kind is looked at. A continued scan looks each candidate up by its
 * identity key and replaces the row it finds; other candidates are appended.
 */
#include "engine/scan/scan_progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "zephrin/fs/object_id.h"

namespace kld::engine {

std::string candidate_identity_key(const store::CandidateEntry& entry) {
  const auto& c = entry.candidate;
  // Length-prefixed parts, so no choice of names makes two keys meet.
  auto part = [](std::string_view s) { return fmt::format("{}:{}", s.size(), s); };
  auto optional_part = [&](const std::optional<std::string>& s) {
    // A present text starts with its length, even an empty one as "0:", so "-" can only mean an
    // absent value.
    return s ? part(*s) : std::string("-");
  };
  // The object's text names every field but a carved object's extension.
  const auto* carved = std::get_if<zephrin::fs::CarvedObject>(&c.filesystem_object);
  return fmt::format("{}{}{}{}{}{}:{}", part(entry.label),
                     part(zephrin::fs::to_string(c.filesystem_object)),
                     carved ? part(carved->extension) : std::string(),
                     c.logical_size ? fmt::format("{}:", *c.logical_size) : std::string("-"),
                     optional_part(c.original_name), optional_part(c.original_path),
                     fmt::format("{}:{}", entry.base, entry.directory ? 1 : 0));
}

void collect_candidate_refs(const store::ResultStore& rows, std::size_t first, std::size_t count,
                            std::unordered_map<std::string, std::size_t>& index) {
  // The inner minimum keeps the unsigned subtraction from wrapping. With 13 rows, first 12 and
  // count 100 this is 12 + min(100, 1) = 13; a first beyond the end leaves an empty range.
  const std::size_t end = first + std::min(count, rows.size() - std::min(first, rows.size()));
  for (std::size_t i = first; i < end; ++i)
    index.insert_or_assign(candidate_identity_key(rows[i]), i);
}

void ScanProgressSink::publish(ScanProgressUpdate update) {
  publish_scan_progress(*this, std::move(update));
}

// Called with the session lock held. The flag is kept apart from the control because a control
// that has already finished does not turn cancelled, and later checkpoints must still be dropped.
void ScanProgressSink::refuse_candidate() {
  limit_ = true;
  control_->request_stop();
}

void publish_scan_progress(ScanProgressSink& sink, ScanProgressUpdate update) {
  LiveScanSession& session = *sink.session_;
  auto guard = session.mutex.lock();
  if (guard.poisoned()) return;
  ScanState& state = session.state;
  if (state.session != sink.session_id_) return;

  if (auto* p = std::get_if<ScanProgress>(&update)) {
    if (state.state == "cancelling") return;
    state.phase = std::move(p->phase);
    state.message = std::move(p->message);
    state.scanned = std::to_string(p->scanned);
    state.total = std::to_string(p->total);
    state.unreadable = std::to_string(p->unreadable);
    state.progress = p->progress;
    state.records = p->records;
    return;
  }
  if (auto* entry = std::get_if<store::CandidateEntry>(&update)) {
    store::ResultStore& rows = *session.store;
    std::optional<std::string> key;
    if (sink.merge_) {
      key = candidate_identity_key(*entry);
      if (auto hit = sink.identities_.find(*key); hit != sink.identities_.end()) {
        const std::size_t n = hit->second;
        // The stored row keeps its id, so selections made on it still hold.
        if (n < rows.size() && candidate_identity_key(rows[n]) == *key) {
          entry->row.id = rows[n].row.id;
          entry->candidate.id = rows[n].candidate.id;
          if (rows.replace_candidate(n, std::move(*entry))) ++state.candidate_revision;
        }
        return;
      }
      // Tested after the lookup, so a full store still takes replacements for rows it already has.
      if (rows.size() >= STORE_CANDIDATE_CEILING) {
        sink.refuse_candidate();
        return;
      }
    }
    // A count of one means the session is the store's only owner.
    if (session.store.use_count() != 1) {
      sink.refuse_candidate();
      return;
    }
    if (!rows.append_candidate(std::move(*entry))) {
      sink.refuse_candidate();
      return;
    }
    // The key was built before the entry was moved into the store; the row just appended is the
    // last one.
    if (key) sink.identities_.emplace(std::move(*key), rows.size() - 1);
    state.found = rows.size();
    state.available = rows.size();
    return;
  }
  if (std::holds_alternative<ExtEvidenceUpdate>(update)) {
    sink.control_->request_stop();
    state.message = EXT_EVIDENCE_NOT_ADMITTED;
    return;
  }
  auto& checkpoint = std::get<DeepCheckpoint>(update);
  // The checkpoint stored before a refusal or stop stays as the resume point.
  if (sink.limit_ || sink.control_->is_stopped()) return;
  state.checkpoint = std::move(checkpoint);
}

void publish_scan_phase(ScanSink& sink, std::string_view phase, std::string message,
                        std::uint64_t records, std::uint64_t unreadable) {
  ScanProgress p;
  p.records = records;
  p.unreadable = unreadable;
  p.phase = std::string(phase);
  p.message = std::move(message);
  sink.publish(std::move(p));
}

}  // namespace kld::engine
