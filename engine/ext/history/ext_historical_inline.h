// The mapping of a historical inode slot that lies wholly inside the slot:
// up to twelve direct pointers or a depth-0 extent root of up to four
// extents. Nothing is read. Stricter than the live walk: no hole, no
// unwritten extent, nothing past the size, and i_blocks counts exactly the
// data blocks.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_owner_index.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// Blocks of the size a historical mapping may cover.
inline constexpr std::uint64_t HISTORICAL_FILE_BLOCKS_MAX = 262'144;

struct HistoricalMapping {
  ExtMappingMethod method = ExtMappingMethod::LegacyBlockMap;
  std::vector<HistoricalRun> runs;  // logical order
};

// Refusals are "Invalid EXT historical metadata: ..." texts; a stop is the stop text.
ExtResult<HistoricalMapping> map_historical_inline(const ExtSuperblock& sb, const JournalRing& ring,
                                                   std::span<const BlockRange> reserved,
                                                   std::span<const std::uint8_t> slot,
                                                   std::uint64_t size, const StopCheck& stop);

// Whether [first, first + n) meets a reserved range or a block of the journal.
bool aliases_fixed_or_journal(const JournalRing& ring, std::span<const BlockRange> reserved,
                              std::uint64_t first, std::uint64_t n);

// A store of claimed block ranges (first -> end); `overlaps` is exact through
// the two neighbours of the range's start.
bool claims_overlap(const std::map<std::uint64_t, std::uint64_t>& claims, std::uint64_t first,
                    std::uint64_t end);

// Whether some run of `a` and some run of `b` share a volume byte.
bool runs_overlap(std::span<const HistoricalRun> a, std::span<const HistoricalRun> b);
// Whether some block lies inside some run.
bool blocks_in_runs(std::span<const std::uint64_t> blocks, std::span<const HistoricalRun> runs,
                    std::uint32_t block_size);

}  // namespace kld::engine::ext
