// Which inodes may be mapped, and the one way into the mapping walk; the
// i_blocks byte count; the identifier of a current inode observation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// What the admission step needs of one inode and its volume. The seed bitmap
// is the block bitmap of the inode's group (nullopt: the group has none).
struct ExtMappingInputs {
  const zephrin::block::BlockSource& volume;
  const StopCheck& stop;
  const ExtSuperblock& sb;
  const ExtGroupSet& groups;
  std::uint64_t view_base = 0;
  std::uint32_t group = 0;
  std::optional<std::span<const std::uint8_t>> group_block_bitmap;
  const ExtInodeRecord& inode;
  bool journal = false;  // only through admit_journal_inode_layout
};

// The mapping of an inode refused for a reason of its own (not an error).
ExtInodeMapping unavailable_inode_mapping(const ExtInodeRecord& inode, std::string_view reason);

ExtResult<ExtInodeMapping> map_ext_inode(const ExtMappingInputs& in);
// The same, with every bitmap taken from the owner census (the seed ignored).
ExtResult<ExtInodeMapping> map_ext_inode_in_census(const ExtMappingInputs& in,
                                                   const ExtBlockBitmaps& census);
// What the owner census keeps of one inode's mapping: the same admission, walk
// and checks as map_ext_inode_in_census, the layout left in numbers. Reused
// from one inode to the next, so its buffers are allocated once.
struct ExtCensusLayout {
  std::string_view unavailable;  // an unavailable mapping's reason; empty when resolved
  bool historical = false;
  SettledLayout layout;            // empty runs when unavailable
  std::vector<MappingNode> nodes;  // the mapping nodes, as the mapping lists them
  std::uint32_t mapped_blocks = 0;
  // The walk's buffers between two inodes.
  std::vector<RawRun> raw_runs;
  std::vector<std::pair<std::uint32_t, std::optional<std::span<const std::uint8_t>>>> bitmaps;
};

ExtResult<void> layout_ext_inode_in_census(const ExtMappingInputs& in,
                                           const ExtBlockBitmaps& census, ExtCensusLayout& out);
// The census layout admitted as a live allocated mapping of consistent allocation.
bool census_layout_admitted(const ExtCensusLayout& l);

// The internal journal (inode 8) only, lifting the reserved-inode rule.
ExtResult<ExtInodeMapping> admit_journal_inode_layout(const ExtMappingInputs& in);

// The bytes the inode's i_blocks field accounts for.
ExtResult<std::uint64_t> i_blocks_bytes(std::uint32_t block_size, std::uint32_t ro_compat,
                                        std::span<const std::uint8_t> raw_inode,
                                        std::uint32_t flags);

// SHA-256 text binding the volume, the inode's bytes, its mapping and its
// live paths (sorted here).
ExtResult<std::string> current_observation_digest(const ExtSuperblock& sb, std::uint64_t view_base,
                                                  std::uint32_t inode,
                                                  std::span<const std::uint8_t> raw_inode,
                                                  const ExtInodeMapping* mapping,
                                                  std::vector<std::string> paths);

}  // namespace kld::engine::ext
