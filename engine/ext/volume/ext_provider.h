// Mappings turned into ownership and content: the blocks one inode's mapping
// claims, the blocks claimed twice, one deleted inode's retained inline
// layout held against today's owners, and the bytes of one current regular
// file whose observation the owner census admitted for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_owner_index.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// An optional "+" and decimal digits that fit 64 bits; else the provider
// reason "internal offset".
ExtResult<std::uint64_t> parse_provider_u64(std::string_view text);

// Claims every block the mapping uses: its nodes, then its in-file and
// beyond-EOF runs (holes own nothing).
ExtResult<void> claim_inode_owners(std::vector<ExtOwnerClaim>& claims, const ExtSuperblock& sb,
                                   const ExtInodeMapping& mapping, std::uint32_t inode,
                                   std::string_view kind, bool journal);

// The same claims from a layout the census kept in numbers.
ExtResult<void> claim_census_layout_owners(std::vector<ExtOwnerClaim>& claims,
                                           const ExtSuperblock& sb, const ExtCensusLayout& layout,
                                           std::uint32_t inode, std::string_view kind,
                                           bool journal);

inline constexpr std::size_t OWNER_CONFLICTS_MAX = 2048;

// Every pair of claims on the same blocks, in one sweep over the claims
// sorted here (by first block, end block, inode with fixed metadata first).
ExtResult<std::vector<ExtOwnerOverlap>> compute_owner_conflicts(std::uint32_t block_size,
                                                                std::uint64_t view_base,
                                                                std::vector<ExtOwnerClaim>& claims,
                                                                const StopCheck& stop);

// What the historical assessment of one inode reads: the census's bitmaps
// (one entry per group, absent where the group has none) and owner index.
struct ExtHistoricalInputs {
  const zephrin::block::BlockSource& volume;
  const ExtSuperblock& sb;
  const ExtGroupSet& groups;
  const ExtBlockBitmaps& inode_bitmaps;
  const ExtBlockBitmaps& block_bitmaps;
  const ExtOwnerIndex& owners;
  std::uint64_t view_base = 0;
  const StopCheck& stop;
  std::uint32_t inode = 0;
  bool census_complete = false;
  bool wide = false;
};

inline constexpr std::uint64_t HISTORICAL_OVERLAP_PROBES_MAX = 1'048'576;

ExtResult<ExtHistoricalAssessment> assess_historical_inode(const ExtHistoricalInputs& in);

struct ExtContentRequest {
  std::string observation_id;
  std::uint64_t logical_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
};

struct ExtContentRead {
  std::string observation_id;
  std::string digest;  // SHA-256 of `bytes`, lowercase hex
  std::vector<std::uint8_t> bytes;
  std::uint64_t logical_offset = 0;
  std::uint64_t logical_size = 0;
  std::uint64_t read_bytes = 0;  // copied from initialized runs
  std::uint64_t zero_bytes = 0;  // holes and unwritten runs
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  bool whole_file = false;
};

inline constexpr std::uint64_t CONTENT_READ_MAX = 8'388'608;

// Reads [offset, offset + length) of an admitted current candidate, or
// nothing at all.
ExtResult<ExtContentRead> read_ext_content(const ExtVolumeView& view, const ExtSuperblock& sb,
                                           const ExtOwnerCensus& census,
                                           const ExtContentRequest& request, const StopCheck& stop);

}  // namespace kld::engine::ext
