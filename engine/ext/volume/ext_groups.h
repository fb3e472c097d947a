// Block group descriptors, the reserved metadata ranges no file may own, and
// the allocation bitmaps with their checksum, free-count and padding checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// Descriptor flags.
inline constexpr std::uint16_t BG_INODE_UNINIT = 0x1;
inline constexpr std::uint16_t BG_BLOCK_UNINIT = 0x2;
inline constexpr std::uint16_t BG_INODE_ZEROED = 0x4;

struct ExtGroupDescriptor {
  std::uint64_t block_bitmap = 0;
  std::uint64_t inode_bitmap = 0;
  std::uint64_t inode_table = 0;
  std::uint64_t inode_table_blocks = 0;
  std::uint32_t free_blocks = 0;
  std::uint32_t free_inodes = 0;
  std::uint32_t block_bitmap_checksum = 0;
  std::uint32_t inode_bitmap_checksum = 0;
  std::uint16_t flags = 0;
};

// A half-open block range [start, end).
struct BlockRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  auto operator<=>(const BlockRange&) const = default;
};

struct ExtGroupSet {
  std::vector<ExtGroupDescriptor> descriptors;  // one per group, in group order
  std::vector<BlockRange> reserved;             // sorted by (start, end), disjoint
};

struct ExtGroupObservation {
  std::string block_bitmap_block;
  std::string inode_bitmap_block;
  std::string inode_table_block;
  std::string inode_table_blocks;
  std::optional<std::uint32_t> bitmap_free_blocks;  // present when the block bitmap was read
  std::optional<std::uint32_t> bitmap_free_inodes;  // present when the inode bitmap was read
  std::uint32_t group = 0;
  std::uint32_t free_blocks = 0;
  std::uint32_t free_inodes = 0;
  bool block_bitmap_read = false;
  bool inode_bitmap_read = false;
  bool inode_table_zeroed = false;
  bool metadata_csum = false;
  ExtChecksumState block_bitmap_checksum = ExtChecksumState::Unverified;
  ExtChecksumState inode_bitmap_checksum = ExtChecksumState::Unverified;
  std::optional<std::vector<std::uint8_t>> inode_bitmap;
  std::optional<std::vector<std::uint8_t>> block_bitmap;
};

// Per-group geometry.
std::uint64_t group_start_block(const ExtSuperblock& sb, std::uint32_t group);
std::uint64_t blocks_in_group(const ExtSuperblock& sb, std::uint32_t group);
std::uint64_t inodes_in_group(const ExtSuperblock& sb, std::uint32_t group);
// Whether a group holds a superblock and descriptor-table copy.
bool group_has_backup(const ExtSuperblock& sb, std::uint32_t group);

ExtResult<ExtGroupSet> read_group_descriptors(const zephrin::block::BlockSource& volume,
                                              const ExtSuperblock& sb, const StopCheck& stop);

// CRC-32C of one descriptor with its group number; the low 16 bits are stored.
std::uint32_t group_descriptor_checksum(const ExtSuperblock& sb, std::uint32_t group,
                                        std::span<const std::uint8_t> descriptor,
                                        std::size_t descriptor_size);

ExtResult<std::vector<std::uint8_t>> read_allocation_bitmap(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint64_t block,
    std::uint64_t bits_per_group, std::uint64_t valid_bits, std::uint32_t stored_checksum,
    std::uint32_t free_count, const StopCheck& stop);

// The group's block bitmap with every reserved block in it proven in use;
// nullopt for a block-uninitialised group.
ExtResult<std::optional<std::vector<std::uint8_t>>> check_reserved_blocks_allocated(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t group,
    const ExtGroupDescriptor& desc, std::span<const BlockRange> reserved, const StopCheck& stop);

// The group's inode bitmap with the reserved inodes of group 0 proven in use;
// nullopt for an inode-uninitialised group.
ExtResult<std::optional<std::vector<std::uint8_t>>> check_reserved_inodes_allocated(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t group,
    const ExtGroupDescriptor& desc, const StopCheck& stop);

ExtResult<ExtGroupObservation> observe_group(const zephrin::block::BlockSource& volume,
                                             const ExtSuperblock& sb, std::uint32_t group,
                                             const ExtGroupDescriptor& desc,
                                             std::span<const BlockRange> reserved,
                                             const StopCheck& stop);

// True when two neighbours of a sorted list overlap (touching ones do not).
bool ranges_overlap(std::span<const BlockRange> sorted);

// Bit n of a bitmap (bit n mod 8 of byte n / 8); false outside it.
inline bool bitmap_bit(std::span<const std::uint8_t> bitmap, std::uint64_t n) {
  return n / 8 < bitmap.size() && ((bitmap[static_cast<std::size_t>(n / 8)] >> (n % 8)) & 1) != 0;
}

}  // namespace kld::engine::ext
