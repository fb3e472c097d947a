// One inode's mapping walked into checked logical-to-physical runs: extent
// trees and legacy block maps, every physical range claimed against the
// volume, its fixed metadata and the inode's other claims, every mapped
// block's allocation looked up in its group's bitmap, and the result
// finished into the inode's mapping evidence. Metadata only: mapping nodes
// and bitmaps are read, data blocks never.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtRunKind : std::uint8_t { Initialized, Unwritten, Hole };
enum class ExtProvenanceStatus : std::uint8_t { ResolvedMetadata, Unavailable };
inline constexpr std::array<std::string_view, 2> EXT_PROVENANCE_STATUS_TEXTS = {"ResolvedMetadata",
                                                                                "Unavailable"};
enum class ExtMappingProvenance : std::uint8_t { LiveAllocated, HistoricalInline, Unavailable };
inline constexpr std::array<std::string_view, 3> EXT_MAPPING_PROVENANCE_TEXTS = {
    "LiveAllocated", "HistoricalInline", "Unavailable"};
enum class ExtMappingMethod : std::uint8_t { LegacyBlockMap, ExtentTree };
inline constexpr std::array<std::string_view, 2> EXT_MAPPING_METHOD_TEXTS = {"LegacyBlockMap",
                                                                             "ExtentTree"};

std::string_view ext_run_kind_text(ExtRunKind k);
std::string_view ext_provenance_status_text(ExtProvenanceStatus s);
std::string_view ext_mapping_provenance_text(ExtMappingProvenance p);
std::string_view ext_mapping_method_text(ExtMappingMethod m);

struct BlockAccounting {
  std::uint32_t allocated_blocks = 0;
  std::uint32_t free_blocks = 0;
  std::uint32_t unknown_blocks = 0;
  bool operator==(const BlockAccounting&) const = default;
};

struct MappingNode {
  std::string volume_offset;
  std::string source_offset;
  std::uint16_t depth = 0;  // extent node: its depth (0 a leaf); indirect block: level 1 to 3
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
};

struct MappingRun {
  std::string logical_offset;
  std::string length;
  ExtRunKind kind = ExtRunKind::Initialized;
  std::optional<std::string> volume_offset;  // absent for a hole
  std::optional<std::string> source_offset;
  std::uint32_t physical_blocks = 0;
  BlockAccounting allocation;
};

inline constexpr std::string_view EXT_MAPPING_NOTE =
    "Current inode mapping evidence only; allocation is not ownership or original file identity. "
    "No intentional reads of mapped data runs. No recovery permission.";

struct ExtInodeMapping {
  ExtProvenanceStatus status = ExtProvenanceStatus::Unavailable;
  ExtMappingProvenance provenance = ExtMappingProvenance::Unavailable;
  std::optional<ExtMappingMethod> method;
  std::optional<std::string> reason;
  std::optional<std::string> logical_bytes;
  bool logical_coverage_complete = false;
  std::string initialized_bytes = "0";
  std::string hole_bytes = "0";
  std::string unwritten_bytes = "0";
  BlockAccounting in_file_allocation;
  BlockAccounting beyond_eof_allocation;
  std::uint32_t mapped_blocks = 0;
  std::vector<MappingNode> mapping_nodes;
  std::uint32_t bitmap_groups_observed = 0;
  std::uint32_t bitmap_groups_unknown = 0;
  std::optional<std::string> recorded_i_blocks_bytes;
  std::optional<std::string> accounted_i_blocks_bytes;
  std::optional<bool> live_allocation_consistent;
  std::vector<MappingRun> runs;
  std::vector<MappingRun> beyond_eof;
  std::string_view note = EXT_MAPPING_NOTE;  // a fixed text: no copy per mapping
};

void write_json(JsonOut& o, const ExtInodeMapping& m);

// Per-group block bitmaps of an owner census (absent where the group has none).
using ExtBlockBitmaps = std::vector<std::optional<std::vector<std::uint8_t>>>;

struct RawRun {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t count = 0;
  bool unwritten = false;
};

// Limits of one walk.
inline constexpr std::size_t WALK_BITMAP_GROUPS = 256;
inline constexpr std::size_t WALK_MAPPING_NODES = 512;
inline constexpr std::uint64_t WALK_MAPPING_ENTRIES = 524'288;
inline constexpr std::uint64_t WALK_MAPPED_BLOCKS = 262'144;
inline constexpr std::size_t WALK_RAW_RUNS = 8192;
inline constexpr std::size_t WALK_OUTPUT_RUNS = 8192;
inline constexpr std::uint64_t WALK_LOGICAL_END = std::uint64_t{1} << 32;
inline constexpr std::uint16_t WALK_EXTENT_DEPTH = 5;

// The working state of one walk; made by the admission step and dropped
// after finishing.
struct LayoutWalk {
  LayoutWalk(const zephrin::block::BlockSource& volume, const ExtSuperblock& sb,
             const ExtGroupSet& groups, const StopCheck& stop, std::uint64_t view_base);

  const zephrin::block::BlockSource& volume;
  const ExtSuperblock& sb;
  const ExtGroupSet& groups;
  const StopCheck& stop;
  std::uint64_t view_base = 0;
  std::uint64_t logical_blocks = 0;  // L: the size in blocks, rounded up
  std::vector<MappingNode> nodes;
  std::vector<RawRun> raw_runs;
  // Group -> its block bitmap (nullopt: the group has none). Bitmaps read by
  // the walk live in `read_bitmaps`; the seed and census ones are the caller's.
  // Sorted by group; a walk meets few groups, so a flat list beats a tree.
  std::vector<std::pair<std::uint32_t, std::optional<std::span<const std::uint8_t>>>> bitmaps;
  std::list<std::vector<std::uint8_t>> read_bitmaps;  // stable; empty costs nothing
  const ExtBlockBitmaps* census = nullptr;
  // The claims of a small file fit the walk's own buffer; larger walks go on
  // to the heap. Nothing is freed before the walk ends.
  std::array<std::byte, 1024> claim_buffer;
  std::pmr::monotonic_buffer_resource claim_memory{claim_buffer.data(), claim_buffer.size()};
  std::pmr::map<std::uint64_t, std::uint64_t> claims{&claim_memory};  // first block -> end block
  std::uint64_t mapped_blocks = 0;
  std::uint64_t mapping_entries = 0;
  std::uint32_t inode_checksum_seed = 0;
  bool live = true;
  // A deleted inode's inline layout: runs past the size are judged by the
  // admission step (an unavailable layout), not refused here.
  bool historical = false;
};

ExtResult<ExtAllocationState> ext_block_state(LayoutWalk& w, std::uint64_t block);
ExtResult<void> claim_physical_range(LayoutWalk& w, std::uint64_t first, std::uint64_t count);
ExtResult<void> add_mapping_run(LayoutWalk& w, std::uint64_t logical, std::uint64_t physical,
                                std::uint64_t count, bool unwritten);
ExtResult<std::vector<std::uint8_t>> read_mapping_node(LayoutWalk& w, std::uint64_t block,
                                                       std::uint16_t depth, bool extent_node);

struct ExtentNodeResult {
  bool has_entries = false;
  std::uint32_t first_key = 0;
};
ExtResult<ExtentNodeResult> walk_extent_node(LayoutWalk& w, std::span<const std::uint8_t> node,
                                             bool root, std::uint16_t depth, std::uint64_t lo,
                                             std::uint64_t hi);
ExtResult<void> walk_legacy_block_map(LayoutWalk& w, std::span<const std::uint8_t> pointers);
ExtResult<void> walk_legacy_pointer(LayoutWalk& w, std::uint64_t logical, std::uint32_t pointer,
                                    unsigned level);

// One run of a settled layout, in numbers: what a MappingRun writes as text.
struct LayoutRun {
  std::uint64_t logical_offset = 0;  // bytes
  std::uint64_t length = 0;          // bytes
  std::uint64_t physical = 0;        // first block; 0 for a hole
  std::uint32_t physical_blocks = 0;
  ExtRunKind kind = ExtRunKind::Initialized;
  BlockAccounting allocation;
};

// A finished walk before its runs become text: every check of the mapping
// done, the counts and runs kept as numbers.
struct SettledLayout {
  std::vector<LayoutRun> runs;
  std::vector<LayoutRun> beyond_eof;
  BlockAccounting in_file_allocation;
  BlockAccounting beyond_eof_allocation;
  std::uint64_t initialized_bytes = 0;
  std::uint64_t hole_bytes = 0;
  std::uint64_t unwritten_bytes = 0;
};

ExtResult<LayoutRun> build_mapping_run(LayoutWalk& w, const RawRun& run, std::uint64_t blocks,
                                       bool clamp, std::uint64_t size);
LayoutRun build_hole_run(std::uint32_t block_size, std::uint64_t first_block, std::uint64_t blocks,
                         std::uint64_t size);

// Checks the walk's i_blocks accounting and logical coverage and looks up
// every mapped block's allocation; `out` is cleared first (its capacity kept).
ExtResult<void> settle_inode_layout(LayoutWalk& w, std::uint64_t size, std::uint64_t i_blocks_bytes,
                                    SettledLayout& out);

// Every allocated block of a settled live layout in use, none free or unknown.
bool settled_allocation_consistent(const SettledLayout& s);

ExtResult<ExtInodeMapping> finish_inode_mapping(LayoutWalk& w, bool historical, bool extent_mapped,
                                                std::uint64_t size, std::uint64_t i_blocks_bytes);

}  // namespace kld::engine::ext
