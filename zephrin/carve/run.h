// A carving run: the header search over regions, then the assembly of the
// hits in order into carved candidates, with progress, cancellation, the
// structured budget and a report of what was done and what was not.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/block/cancel_hook.h"
#include "zephrin/carve/carver.h"
#include "zephrin/carve/scanner.h"

namespace zephrin::carve {

struct CarveReport {
  std::vector<RecoveryCandidate> candidates;  // in hit order
  std::uint64_t bytes_searched = 0;
  std::uint64_t eligible = 0;
  std::uint64_t hits = 0;
  std::uint64_t nested_skipped = 0;
  std::uint64_t rejected = 0;
  std::uint64_t limited = 0;  // 1 when the structured budget ended the assembly
  std::uint64_t too_small = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t unreadable_ranges = 0;
  bool cancelled = false;
  // The carver's hit limit ended the header search before the regions were
  // searched to their end: the run is incomplete.
  bool hit_limit_reached = false;
};

// The structured budget of one run.
inline constexpr std::uint64_t STRUCTURED_BUDGET_VALIDATIONS = 512;
inline constexpr std::uint64_t STRUCTURED_BUDGET_BYTES = 268'435'455;
inline constexpr std::uint64_t STRUCTURED_BUDGET_SECONDS = 30;

// Progress during assembly: every 64 hits or 200 ms.
inline constexpr std::uint64_t PROGRESS_HIT_INTERVAL = 64;
inline constexpr std::uint64_t PROGRESS_MILLISECONDS = 200;

// `claimed_end` (in-out, the caller's) is the end of the last object with a
// trusted end: hits below it are nested. Only the header search can fail.
CarveResult<CarveReport> carve_regions(const Carver& carver, std::span<const Extent> regions,
                                       std::uint64_t& claimed_end, const ProgressFn& progress,
                                       const zephrin::block::CancelHook* cancel);

// The unallocated extents of the file system when it has an allocation map
// and the carver does not carve the whole source; else the whole volume.
CarveResult<std::vector<Extent>> default_regions(const Carver& carver);

// carve_regions over the default regions with a claimed end of 0.
CarveResult<CarveReport> carve_source(const Carver& carver, const ProgressFn& progress,
                                      const zephrin::block::CancelHook* cancel);

}  // namespace zephrin::carve
