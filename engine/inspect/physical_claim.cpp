/*
 * Turns a candidate's extent list into a claim on volume bytes. unmappable first rejects what
 * cannot be laid out, then build_physical_claim walks the extents up to the logical size, merges
 * them into a union and picks a label. entry_claim wraps this with the volume's size and can only
 * lower the trust in the result. overlap_bytes works on the normalized unions, not on the raw
 * runs.
 */
#include "engine/inspect/physical_claim.h"

#include <algorithm>

#include "base/checked.h"

namespace kld::engine {

namespace {

using zephrin::fs::RecoveryCandidate;

// The cases that leave a claim unmapped before any extent is looked at;
// nullopt when the walk may run.
std::optional<PhysicalClaim> unmappable(const RecoveryCandidate& c, std::size_t extent_count) {
  // A nullopt result also promises that `logical_size` is set, which both callers rely on when
  // they dereference it. The order of the tests decides the label when several apply: a resident
  // and compressed candidate is called resident.
  PhysicalClaim claim;
  const auto& ev = c.evidence.extents;
  if (!c.logical_size) {
    claim.label = "Length unavailable";
    return claim;
  }
  claim.logical_bytes = *c.logical_size;
  if (ev.resident)
    claim.label = "Resident metadata";
  else if (ev.compressed || ev.encrypted || ev.unsupported_encoding)
    claim.label = "Encoded backing; logical mapping unavailable";
  else if (ev.sparse)
    claim.label = "Sparse or synthetic zero regions; mapping unavailable";
  else if (extent_count > MAX_CLAIM_EXTENTS)
    claim.label = "Extent count budget exceeded";
  else
    return std::nullopt;
  return claim;
}

}  // namespace

// Goes by the kind of object id held, not by a flag, so the answer is independent of `deleted`.
bool is_carved_candidate(const RecoveryCandidate& c) {
  return std::holds_alternative<zephrin::fs::CarvedObject>(c.filesystem_object);
}

bool is_live_candidate(const RecoveryCandidate& c) { return !c.deleted && !is_carved_candidate(c); }

std::vector<Extent> normalize_ranges(std::vector<Extent> ranges) {
  return zephrin::fs::normalize_extents(std::move(ranges));
}

// Saturates so that a huge sum stays at the maximum instead of wrapping to a small, believable
// total.
std::uint64_t total_length(const std::vector<Extent>& ranges) {
  std::uint64_t total = 0;
  for (const auto& r : ranges) total = kld::base::saturating_add(total, r.length);
  return total;
}

PhysicalClaim build_physical_claim(const RecoveryCandidate& c, const std::vector<Extent>& extents,
                                   std::uint64_t volume_size) {
  if (auto early = unmappable(c, extents.size())) return std::move(*early);
  PhysicalClaim claim;
  claim.logical_bytes = *c.logical_size;
  std::uint64_t remaining = claim.logical_bytes;
  for (const auto& e : extents) {
    if (remaining == 0) break;
    if (e.length == 0) continue;
    // Only the part the file needs is taken and checked. With 5 bytes left, an extent of 50 at 990
    // in a 1000-byte volume passes, as its used part ends at 995.
    const std::uint64_t take = std::min(e.length, remaining);
    const auto end = kld::base::checked_add(e.offset, take);
    if (!end || *end > volume_size) {
      // One bad extent voids the whole claim, so a fresh object drops the runs gathered so far and
      // keeps just the length.
      PhysicalClaim outside;
      outside.label = "Extent outside volume or overflow";
      outside.logical_bytes = claim.logical_bytes;
      return outside;
    }
    // Joins extents only when they follow on in logical order. {100,10},{110,10} becomes {100,20},
    // while the reverse order stays two runs and is joined in `unique` alone.
    if (!claim.runs.empty() && claim.runs.back().end_saturating() == e.offset)
      claim.runs.back().length += take;
    else
      claim.runs.push_back({e.offset, take});
    remaining -= take;
  }
  // The runs may repeat bytes: {100,20} twice maps 40 bytes but has 20 unique ones.
  claim.unique = normalize_ranges(claim.runs);
  claim.unique_bytes = total_length(claim.unique);
  claim.mapped_bytes = claim.logical_bytes - remaining;
  claim.mapped = claim.mapped_bytes != 0;
  const auto& ev = c.evidence.extents;
  const bool carved = is_carved_candidate(c);
  // The first match wins, from least trusted on. Carved is tested before the missing chain, so a
  // carved candidate without one is not called inferred.
  if (ev.stale)
    claim.label = "Stale metadata claim";
  else if (ev.heuristic || ev.start_inferred)
    claim.label = "Inferred layout claim";
  else if (carved)
    claim.label = "Signature-carved extent";
  else if (!ev.chain_known)
    claim.label = "Inferred layout claim";
  else if (c.deleted)
    claim.label = "Revalidated deleted metadata claim";
  else
    claim.label = "Revalidated live metadata claim";
  // Equal mapped and unique counts rule out repeated bytes, and a zero length is never complete.
  claim.layout_complete = !ev.stale && claim.logical_bytes > 0 && remaining == 0 &&
                          claim.mapped_bytes == claim.unique_bytes && ev.complete &&
                          !ev.heuristic && !ev.start_inferred && (ev.chain_known || carved);
  return claim;
}

PhysicalClaim entry_claim(const kld::store::CandidateEntry& entry,
                          const RecoveryCandidate& refreshed, const std::vector<Extent>& extents) {
  const auto fs = entry.provider ? entry.provider->filesystem() : nullptr;
  if (!fs) {
    // Asked first, so a reason found in the candidate itself wins over the missing volume.
    if (auto early = unmappable(refreshed, extents.size())) return std::move(*early);
    PhysicalClaim claim;
    claim.label = "Volume geometry unavailable";
    claim.logical_bytes = *refreshed.logical_size;
    return claim;
  }
  PhysicalClaim claim = build_physical_claim(refreshed, extents, fs->size_bytes());
  // An unmapped claim keeps the label that explains why. A mapped one loses trust if the stored
  // evidence was weak, even when the refreshed evidence is good.
  if (claim.mapped) {
    const auto& stored = entry.candidate.evidence.extents;
    if (stored.stale) {
      claim.label = "Stale metadata claim";
      claim.layout_complete = false;
    } else if (stored.heuristic || stored.start_inferred) {
      claim.label = "Inferred layout claim";
      claim.layout_complete = false;
    }
  }
  return claim;
}

// Walks both lists once, side by side, which gives a right total only if both are ascending and
// disjoint.
std::uint64_t overlap_bytes(const std::vector<Extent>& a, const std::vector<Extent>& b) {
  std::uint64_t total = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint64_t a_end = a[i].end_saturating();
    const std::uint64_t b_end = b[j].end_saturating();
    const std::uint64_t lo = std::max(a[i].offset, b[j].offset);
    const std::uint64_t hi = std::min(a_end, b_end);
    if (hi > lo) total = kld::base::saturating_add(total, hi - lo);
    // The range that ends first cannot meet anything further on in the other list, so it is the
    // one to leave behind.
    if (a_end <= b_end)
      ++i;
    else
      ++j;
  }
  return total;
}

}  // namespace kld::engine
