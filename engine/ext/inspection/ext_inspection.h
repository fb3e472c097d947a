// The one bounded pass that proves who owns every allocated block: every
// group's bitmaps, every allocated inode decoded, every allocated file and
// directory mapped and its blocks claimed, the owner census with its
// blockers. On the narrow scope the live tree is walked too, so that current
// regular files become read candidates; on request one inode's history is
// assessed against the census.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// Asks the driver to inspect the journal after a complete census and to check
// its historical file mappings against that census; the inspection comes
// back in `result`.
struct ExtJournalRequest {
  JournalDepth depth = 0;
  std::uint32_t argument = 0;
  std::optional<ExtJournalInspection> result;
};

// Bounds of the checks of all the historical mappings of one journal request.
inline constexpr std::uint64_t JOURNAL_MAPPING_CHECKS_MAX = 16'384;
inline constexpr std::size_t HISTORICAL_NODE_OWNERS_MAX = 2048;

inline constexpr std::string_view HISTORICAL_NODE_CONFLICT_NOTE =
    "Historical mapping-node target intersects current allocated/unknown storage";
inline constexpr std::string_view HISTORICAL_RANGE_CONFLICT_NOTE =
    "Historical mapping intersects current allocated/unknown storage";

struct ExtInspectionRequest {
  std::uint32_t historical_selection = 0;  // 1: assess the selected inode's history
  std::uint32_t selected_inode = 0;
  bool wide = false;  // the wide scope: larger budgets, no directory walk
};

// What one scope may cover and do.
struct ExtInspectionScope {
  std::uint32_t groups;
  std::uint32_t inodes;
  std::uint64_t blocks;
  std::uint32_t allocated_inodes;
  std::size_t owner_claims;
  std::uint64_t mapping_nodes;
};
inline constexpr ExtInspectionScope NARROW_INSPECTION{128, 1'048'576, 524'288, 512, 16'384, 1024};
inline constexpr ExtInspectionScope WIDE_INSPECTION{256,    8'388'608, 8'388'608,
                                                    16'384, 131'072,   4096};

ExtResult<ExtOwnerCensus> run_ext_inspection(const zephrin::block::BlockSource& volume,
                                             const ExtSuperblock& sb, const ExtGroupSet& groups,
                                             std::uint64_t view_base, const StopCheck& stop,
                                             const ExtInspectionRequest& request,
                                             ExtJournalRequest* journal = nullptr);

struct ExtJournalFileMapping {
  ExtOwnerCensus census;
  ExtJournalInspection journal;
};

// The wide census with a journal request at depth 8 or 9 for one inode: the
// journal's historical file mappings checked against today's owners and, at
// depth 9, each version's content observation.
ExtResult<ExtJournalFileMapping> inspect_journal_file_mapping(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, const ExtGroupSet& groups,
    std::uint64_t view_base, const StopCheck& stop, JournalDepth depth, std::uint32_t argument);

// The reserved resize inode (7) checked against the geometry it must hold;
// its double-indirect root block. The descriptors' flags tell which backup
// groups have no block bitmap.
ExtResult<std::uint64_t> validate_resize_inode(const zephrin::block::BlockSource& volume,
                                               const ExtSuperblock& sb,
                                               std::span<const BlockRange> reserved,
                                               std::span<const ExtGroupDescriptor> descriptors,
                                               const ExtBlockBitmaps& block_bitmaps,
                                               const ExtInodeRecord& inode, const StopCheck& stop);

// A block's state in the census bitmaps: Unknown where its group has none.
ExtAllocationState block_allocation_state(std::uint32_t blocks_per_group,
                                          std::uint32_t first_data_block,
                                          const ExtBlockBitmaps& bitmaps, std::uint64_t block);

// Any of the fifteen block pointers but the double-indirect one set.
bool has_nonroot_block_pointer(std::span<const std::uint8_t> raw_inode);

// The inode numbers that live records of a walk name, ascending.
std::set<std::uint32_t> collect_inode_numbers(std::span<const ExtDirectoryName> records);

}  // namespace kld::engine::ext
