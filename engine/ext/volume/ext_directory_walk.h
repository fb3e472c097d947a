// The live directory tree walked from the root, breadth first, within fixed
// budgets: every live name with the inode it points to now, every old name
// found in unused records and slack with what its inode number holds today,
// the directories that could not be inspected and why, and the structural
// proofs on the way (live names point at allocated inodes of their type, no
// directory has two live parents, no name twice in a directory, no two
// directories share blocks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_directory_block.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class ExtNameTargetState : std::uint8_t {
  LiveAllocated,
  AllocatedConflict,
  FreeDeletedMetadata,
  FreeUnverified,
  UnknownAllocation,
  MissingInodeNumber,
  InvalidCurrentMetadata,
  TypeConflict,
  ReservedInode,
};
std::string_view ext_name_target_state_text(ExtNameTargetState s);

struct ExtNameInode {
  std::uint32_t number = 0;
  ExtAllocationState allocation = ExtAllocationState::Unknown;
  ExtChecksumState checksum = ExtChecksumState::Unverified;
  std::optional<std::uint32_t> generation;
  std::optional<std::string> kind;
  std::optional<std::uint16_t> links;
  std::optional<std::string> current_logical_bytes;
  std::optional<std::uint32_t> deletion_time;
};

struct ExtSkippedDirectory {
  std::uint32_t inode = 0;
  std::string path_display;
  std::string reason;
};

struct ExtDirectoryBlock {
  std::uint32_t directory_inode = 0;
  std::uint32_t directory_generation = 0;
  std::string logical_offset;
  std::string volume_offset;
  std::string source_offset;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
};

struct ExtDirectoryName {
  std::uint32_t parent_inode = 0;
  std::uint32_t parent_generation = 0;
  std::string parent_path;
  std::string name_hex;
  std::string name_display;
  std::string path_display;
  ExtSlotOrigin origin = ExtSlotOrigin::LiveRecord;
  std::optional<std::uint32_t> inode_number;
  std::optional<std::uint8_t> entry_type;
  std::uint16_t record_length = 0;
  std::string volume_offset;
  std::string source_offset;
  std::optional<std::string> containing_record_volume_offset;
  ExtChecksumState block_checksum = ExtChecksumState::NotPresent;
  ExtNameTargetState target_state = ExtNameTargetState::LiveAllocated;
  std::optional<ExtNameInode> current_inode;
  bool historical_unverified = false;  // historical_identity "Unverified", else null
  bool current_live_reference_seen = false;
  bool current_name_conflict = false;
};

inline constexpr std::string_view EXT_DIRECTORY_NOTE =
    "Current directory metadata and unverified historical name claims only. Directory records do "
    "not store inode generations; no original identity, file content, or recovery permission is "
    "established.";

struct ExtDirectoryTraversal {
  bool live_tree_complete = true;
  std::uint32_t directories_walked = 0;
  std::uint32_t directory_blocks_read = 0;
  std::uint32_t distinct_inode_references_checked = 0;
  std::uint32_t inode_bitmap_groups_observed = 0;
  std::uint32_t inode_bitmap_groups_unknown = 0;
  std::uint32_t live_entries = 0;
  std::uint32_t historical_entries = 0;
  std::vector<ExtSkippedDirectory> skipped;
  std::vector<ExtDirectoryBlock> blocks;
  std::vector<ExtDirectoryName> entries;
  std::string note{EXT_DIRECTORY_NOTE};
};

// Budgets of one walk.
inline constexpr std::size_t WALK_DIRECTORIES = 128;
inline constexpr std::uint64_t WALK_BLOCKS_PER_DIRECTORY = 128;
inline constexpr std::uint64_t WALK_DIRECTORY_BLOCKS = 512;
inline constexpr std::size_t WALK_DIRECTORY_NODES = 256;
inline constexpr std::uint64_t WALK_DIRECTORY_DEPTH = 32;
inline constexpr std::size_t WALK_EVIDENCE_ROWS = 4096;
inline constexpr std::size_t WALK_INODE_RECORDS = 1024;
inline constexpr std::size_t WALK_INODE_BITMAP_GROUPS = 128;
inline constexpr std::uint64_t WALK_NAME_BYTES = 2'097'152;
// Inode records are read by table pages of 16 KiB, at most 1 MiB of them;
// past that each record is read alone.
inline constexpr std::uint64_t WALK_INODE_PAGE_BYTES = 16'384;
inline constexpr std::uint64_t WALK_INODE_PAGE_CACHE_BYTES = 1'048'576;

ExtResult<ExtDirectoryTraversal> walk_live_directories(const zephrin::block::BlockSource& volume,
                                                       std::uint64_t view_base,
                                                       const ExtSuperblock& sb,
                                                       const ExtGroupSet& groups,
                                                       const StopCheck& stop);

ExtNameInode name_inode_summary(const ExtInodeRecord& inode);

void write_json(JsonOut& o, const ExtDirectoryTraversal& t);

}  // namespace kld::engine::ext
