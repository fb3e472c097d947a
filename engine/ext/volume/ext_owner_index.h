// Who holds which blocks now: the claims of every known owner sorted into an
// index (prefix maxima of their ends, the union of all claims), how that
// union relates to the block bitmaps, and a historical layout cut into
// ranges by the current owners and bitmaps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtOwnerRole : std::uint8_t {
  FixedMetadata,
  ResizeRoot,
  JournalData,
  JournalNode,
  FileData,
  DirectoryData,
  MappingNode,
  Preallocation,
};
std::string_view ext_owner_role_text(ExtOwnerRole r);

// Blocks [first, end) held by one owner.
struct ExtOwnerClaim {
  ExtOwnerRole role = ExtOwnerRole::FixedMetadata;
  std::optional<std::uint32_t> inode;  // absent for fixed metadata
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

inline constexpr std::size_t OWNER_CLAIMS_MAX = 131'072;

ExtResult<void> add_owner_claim(std::vector<ExtOwnerClaim>& claims, std::uint64_t block_count,
                                std::uint64_t first_data_block, std::uint64_t first,
                                std::uint64_t length, ExtOwnerRole role,
                                std::optional<std::uint32_t> inode);

// Borrows the claims, which must stay sorted by first block and alive.
struct ExtOwnerIndex {
  std::span<const ExtOwnerClaim> claims;
  std::vector<std::uint64_t> prefix_max_end;  // [i]: the largest end among claims 0..i
  std::vector<BlockRange> union_intervals;    // ascending, disjoint, not touching
  std::uint32_t claim_count = 0;
};

ExtOwnerIndex build_owner_index(std::span<const ExtOwnerClaim> sorted_claims);

// The claims that can overlap [first, end): from the first one whose prefix
// maximum reaches past `first`, in claim order, until one starts at or past `end`.
class OwnersFromBlock {
 public:
  OwnersFromBlock(const ExtOwnerIndex& index, std::uint64_t first, std::uint64_t end);
  // The next claim overlapping the range, or nullptr when there is none.
  const ExtOwnerClaim* next();
  // Claims looked at so far, kept or not (the probe count of a budget).
  std::uint64_t visited() const { return visited_; }

 private:
  const ExtOwnerIndex& index_;
  std::size_t at_;
  std::uint64_t first_, end_;
  std::uint64_t visited_ = 0;
};
OwnersFromBlock owners_from_block(const ExtOwnerIndex& index, std::uint64_t first,
                                  std::uint64_t end);

struct ExtOwnerIndexSummary {
  std::uint64_t indexed_volume_blocks = 0;
  std::uint64_t bitmap_count_work_units = 0;
  std::uint32_t owner_claims = 0;
  std::uint32_t union_intervals = 0;
  std::uint32_t inode_pages_read = 0;
  std::uint32_t known_bitmap_groups = 0;
  std::uint32_t unknown_bitmap_groups = 0;
  std::uint32_t allocated_blocks = 0;
  std::uint32_t unclaimed_allocated_blocks = 0;
  std::uint32_t claimed_free_blocks = 0;
  std::uint32_t claimed_unknown_blocks = 0;
  bool metadata_only = true;
  bool operator==(const ExtOwnerIndexSummary&) const = default;
};

ExtResult<ExtOwnerIndexSummary> summarize_owner_index(
    const ExtOwnerIndex& index, const ExtSuperblock& sb,
    std::span<const ExtGroupDescriptor> descriptors, const ExtBlockBitmaps& bitmaps,
    std::uint32_t inode_pages_read, const StopCheck& stop);

enum class ExtHistoricalRangeState : std::uint8_t {
  FreeUnverified,
  CurrentAllocationConflict,
  Unknown
};
inline constexpr std::array<std::string_view, 3> EXT_HISTORICAL_RANGE_STATE_TEXTS = {
    "FreeUnverified", "CurrentAllocationConflict", "Unknown"};
std::string_view ext_historical_range_state_text(ExtHistoricalRangeState s);

struct ExtHistoricalRange {
  std::uint64_t logical_offset = 0;
  std::uint64_t volume_offset = 0;
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  ExtHistoricalRangeState state = ExtHistoricalRangeState::Unknown;
  bool operator==(const ExtHistoricalRange&) const = default;
};

// One run of a historical layout, in bytes (its length cut at the size).
struct HistoricalRun {
  std::uint64_t logical_offset = 0;
  std::uint64_t volume_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t physical_blocks = 0;
  bool operator==(const HistoricalRun&) const = default;
};

inline constexpr std::size_t HISTORICAL_RANGES_MAX = 8192;
inline constexpr std::size_t OWNER_OVERLAPS_MAX = 2048;

ExtResult<std::vector<ExtHistoricalRange>> build_historical_ranges(
    const ExtOwnerIndex& index, const ExtSuperblock& sb, std::span<const HistoricalRun> runs,
    std::uint64_t expected_size, const ExtBlockBitmaps& bitmaps, std::uint64_t view_base,
    bool census_complete, const StopCheck& stop);

ExtResult<std::vector<ExtHistoricalRange>> build_mapping_historical_ranges(
    const ExtOwnerIndex& index, const ExtSuperblock& sb, const ExtInodeMapping& mapping,
    const ExtBlockBitmaps& bitmaps, std::uint64_t view_base, bool census_complete,
    const StopCheck& stop);

// A piece of a historical layout and the owner that holds it now.
struct ExtOwnerRange {
  std::string logical_offset;
  std::string volume_offset;
  std::string source_offset;
  std::string length;
  std::optional<std::uint32_t> current_inode;
  ExtOwnerRole current_role = ExtOwnerRole::FixedMetadata;
};

ExtResult<std::vector<ExtOwnerRange>> find_current_owner_overlaps(
    std::uint32_t block_size, const ExtOwnerIndex& index, std::span<const HistoricalRun> runs,
    std::uint64_t view_base, const StopCheck& stop);

// Canonical JSON, one encoder for both sinks.
void write_json(JsonOut& o, const ExtOwnerIndexSummary& s);
void write_json(JsonOut& o, const ExtHistoricalRange& r);
void write_json(JsonOut& o, std::span<const ExtHistoricalRange> ranges);

}  // namespace kld::engine::ext
