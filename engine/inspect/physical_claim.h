// Where a candidate's logical bytes are claimed to lie inside its volume or
// view: the runs of its extent list, their normalized union and a label that
// says how far the claim can be trusted. Never fails: a claim that cannot be
// mapped carries its reason as the label and zero counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/candidate_entry.h"
#include "zephrin/fs/extent.h"

namespace kld::engine {

using zephrin::fs::Extent;

inline constexpr std::size_t MAX_CLAIM_EXTENTS = 32'768;

struct PhysicalClaim {
  std::vector<Extent> runs;    // logical order
  std::vector<Extent> unique;  // ascending, disjoint, touching merged
  std::string label;
  std::uint64_t logical_bytes = 0;
  std::uint64_t mapped_bytes = 0;
  std::uint64_t unique_bytes = 0;
  bool mapped = false;
  bool layout_complete = false;
};

std::vector<Extent> normalize_ranges(std::vector<Extent> ranges);

// The claim of the refreshed candidate's extents inside a volume of
// `volume_size` bytes.
PhysicalClaim build_physical_claim(const zephrin::fs::RecoveryCandidate& candidate,
                                   const std::vector<Extent>& extents, std::uint64_t volume_size);

// The claim as the integrity assessment and the comparison see it: built over
// the volume of the entry's file system, or unmapped without one, and
// distrusted when the stored candidate was stale or inferred.
PhysicalClaim entry_claim(const kld::store::CandidateEntry& entry,
                          const zephrin::fs::RecoveryCandidate& refreshed,
                          const std::vector<Extent>& extents);

// Total length shared by two ascending, disjoint range lists.
std::uint64_t overlap_bytes(const std::vector<Extent>& a, const std::vector<Extent>& b);

// Total length of a range list (saturating).
std::uint64_t total_length(const std::vector<Extent>& ranges);

// Not deleted and not carved.
bool is_live_candidate(const zephrin::fs::RecoveryCandidate& candidate);
bool is_carved_candidate(const zephrin::fs::RecoveryCandidate& candidate);

}  // namespace kld::engine
