/*
 * Matches what a rescan reports against the cached entries, one candidate at a time. `publish`
 * hands each update to a free function, which looks the candidate up by object identity, compares
 * the remaining fields and moves it into the slot with the entry's index. A miss or a difference
 * sets the changed flag, which is not cleared again, so the caller reads the flag, the leftover
 * identities and the slots once the scan is over.
 */
#include "engine/cache/refresh_cached.h"

#include <utility>

namespace kld::engine {

namespace {

using zephrin::fs::RecoveryCandidate;

// The fields a rediscovery must reproduce; health, photo metadata and the
// rest of the evidence may change between scans.
bool same_candidate(const RecoveryCandidate& a, const RecoveryCandidate& b) {
  // An optional such as the size equals only its like: unknown against 7000 is a difference,
  // unknown against unknown is not.
  return a.filesystem == b.filesystem && a.original_name == b.original_name &&
         a.original_path == b.original_path && a.path_uncertain == b.path_uncertain &&
         a.logical_size == b.logical_size && a.deleted == b.deleted &&
         candidate_timestamps_eq(a.timestamps, b.timestamps);
}

bool same_journal_name(const std::shared_ptr<const JournalNameEvidence>& found,
                       const std::optional<JournalNameEvidence>& cached) {
  // Presence must agree before the line below dereferences both sides.
  if (!found || !cached) return !found && !cached;
  return *found == *cached;
}

bool same_usn_backing(const SourceSpec* found, const SourceSpec& cached) {
  // A null spec counts as one without backing, so it matches a cached spec that has none.
  const std::optional<RawUsnIdentity> none;
  const auto& a = found ? found->usn_backing : none;
  return a == cached.usn_backing;
}

// The ids are left out because a rescan gives fresh ones, and the directory flag because the
// identity lookup has already matched it.
bool is_twin(const store::CandidateEntry& found, const Entry& cached, const SourceSpec& spec) {
  return found.label == cached.label && found.base == cached.base &&
         same_candidate(found.candidate, cached.candidate) &&
         same_journal_name(found.journal_evidence, cached.journal_name) &&
         same_usn_backing(found.spec.get(), spec);
}

}  // namespace

CachedObjectIdentity cached_object_identity(const RecoveryCandidate& candidate, bool directory) {
  // The evidence source reduces to one flag, so a record the walk found and the same record known
  // from the journal get different keys.
  return CachedObjectIdentity{candidate.filesystem_object, directory,
                              candidate.evidence.source == zephrin::fs::EvidenceSource::Journal};
}

bool candidate_timestamps_eq(const zephrin::fs::CandidateTimestamps& a,
                             const zephrin::fs::CandidateTimestamps& b) {
  return a.created == b.created && a.modified == b.modified && a.accessed == b.accessed &&
         a.created_iso == b.created_iso && a.modified_iso == b.modified_iso &&
         a.accessed_iso == b.accessed_iso;
}

CachedCandidateRefresher::CachedCandidateRefresher(
    std::span<const Entry> entries, std::shared_ptr<const SourceSpec> spec,
    std::map<CachedObjectIdentity, std::size_t> identities)
    : entries_(entries),
      spec_(std::move(spec)),
      identities_(std::move(identities)),
      slots_(entries.size()) {}

void CachedCandidateRefresher::publish(ScanProgressUpdate update) {
  refresh_cached_candidate(*this, std::move(update));
}

void refresh_cached_candidate(CachedCandidateRefresher& sink, ScanProgressUpdate update) {
  auto* found = std::get_if<store::CandidateEntry>(&update);
  if (!found) return;
  // Taken out of the map on first sight: an object reported twice finds
  // nothing the second time.
  const auto it = sink.identities_.find(cached_object_identity(found->candidate, found->directory));
  if (it == sink.identities_.end()) {
    sink.changed_ = true;
    return;
  }
  // Copied out first, since erasing invalidates the iterator.
  const std::size_t index = it->second;
  sink.identities_.erase(it);
  // The range test comes first because `is_twin` is handed the entry at that index.
  if (index >= sink.entries_.size() || !is_twin(*found, sink.entries_[index], *sink.spec_)) {
    sink.changed_ = true;
    return;
  }
  // The id lives in the candidate and, as text, in the row; both are replaced before the move so
  // they agree.
  const kld::base::Uuid& id = sink.entries_[index].candidate.id;
  found->candidate.id = id;
  found->row.id = id.to_string();
  sink.slots_[index] = std::move(*found);
}

}  // namespace kld::engine
