// The sink of a guarded reconnect's rescan: nothing the rescan finds is
// published; each rediscovered candidate is taken only as the exact twin of
// one cached entry, and keeps that entry's id, so selections made against
// the saved session stay valid. Anything else marks the reconnect changed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cache/cached_entry.h"
#include "engine/scan/scan_progress.h"
#include "engine/source_records/source_spec.h"
#include "engine/store/candidate_entry.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

// What one object of the volume is under a reconnect: its object id with
// every field, whether it is a directory, and whether only the journal
// knows it.
struct CachedObjectIdentity {
  zephrin::fs::FileSystemObjectId object;
  bool directory = false;
  bool journal = false;
  auto operator<=>(const CachedObjectIdentity&) const = default;
};

CachedObjectIdentity cached_object_identity(const zephrin::fs::RecoveryCandidate& candidate,
                                            bool directory);

// Each seconds member and each text pairwise both absent or both equal.
bool candidate_timestamps_eq(const zephrin::fs::CandidateTimestamps& a,
                             const zephrin::fs::CandidateTimestamps& b);

class CachedCandidateRefresher final : public ScanSink {
 public:
  // `entries` and `spec` outlive the refresher; `identities` maps every
  // cached entry's identity to its index.
  CachedCandidateRefresher(std::span<const Entry> entries, std::shared_ptr<const SourceSpec> spec,
                           std::map<CachedObjectIdentity, std::size_t> identities);

  void publish(ScanProgressUpdate update) override;

  bool changed() const { return changed_; }
  // Cached entries not rediscovered yet.
  const std::map<CachedObjectIdentity, std::size_t>& unmatched() const { return identities_; }
  std::vector<std::optional<store::CandidateEntry>>& slots() { return slots_; }

 private:
  friend void refresh_cached_candidate(CachedCandidateRefresher& sink, ScanProgressUpdate update);

  std::span<const Entry> entries_;
  std::shared_ptr<const SourceSpec> spec_;
  std::map<CachedObjectIdentity, std::size_t> identities_;
  std::vector<std::optional<store::CandidateEntry>> slots_;
  bool changed_ = false;
};

// Acts on candidates only; phase, EXT evidence and checkpoint updates are
// dropped unread.
void refresh_cached_candidate(CachedCandidateRefresher& sink, ScanProgressUpdate update);

}  // namespace kld::engine
