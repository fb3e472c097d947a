/*
 * Reads the block group descriptor table of an ext volume, tests each descriptor against the
 * superblock, then tests the allocation bitmaps group by group. read_group_descriptors runs first
 * and gathers the superblock copies, bitmaps and inode tables into one sorted, disjoint list of
 * reserved ranges. observe_group then takes one descriptor with that list, reads whichever bitmaps
 * are initialised, and proves that reserved blocks and inodes are marked in use. No state is kept
 * between calls: superblock, descriptors and ranges are passed in, and the first broken rule ends
 * the call with an error.
 */
#include "engine/ext/volume/ext_groups.h"

#include <algorithm>
#include <bit>

#include "base/bytes.h"
#include "base/checked.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::metadata(reason); }

// Divides out the base until a remainder appears: 27 goes 9, 3, 1 and passes for base 3, while 45
// stops at 5 and fails.
bool is_power_of(std::uint64_t g, std::uint64_t base) {
  // Also keeps zero out of the loop below, where 0 % base stays 0 and the loop would not end.
  if (g < base) return false;
  while (g % base == 0) g /= base;
  return g == 1;
}

// Set bits among bits [from, to) of a bitmap that holds them all.
std::uint64_t count_set_bits(std::span<const std::uint8_t> bitmap, std::uint64_t from,
                             std::uint64_t to) {
  // Bits past the end of the buffer are not counted, so a caller that expects to - from set bits
  // sees a shortfall.
  to = std::min<std::uint64_t>(to, std::uint64_t{bitmap.size()} * 8);
  std::uint64_t n = 0;
  std::uint64_t i = from;
  // Single bits up to a byte boundary, then whole bytes, then the rest. For [3, 21) that is bits 3
  // to 7, byte 1 in one step, and bits 16 to 20.
  for (; i < to && i % 8 != 0; ++i) n += bitmap_bit(bitmap, i) ? 1 : 0;
  for (; i + 8 <= to; i += 8) n += static_cast<unsigned>(std::popcount(bitmap[i / 8]));
  for (; i < to; ++i) n += bitmap_bit(bitmap, i) ? 1 : 0;
  return n;
}

struct FlexSpan {
  std::uint64_t start;
  std::uint64_t end;
};

// Blocks in which a group's bitmaps and inode table may lie: the whole run of flex_group_size
// groups it belongs to. With a flex size of 16, group 21 gets groups 16 to 31, cut at the last
// group and at the end of the filesystem. A flex size of 1 gives the group itself; the size must
// not be zero because it is a divisor.
FlexSpan flex_span(const ExtSuperblock& sb, std::uint32_t group) {
  const std::uint64_t flex = sb.flex_group_size;
  const std::uint64_t first = group - group % flex;
  const std::uint64_t f = sb.first_data_block, b = sb.blocks_per_group;
  const std::uint64_t last = std::min<std::uint64_t>(sb.groups, first + flex);
  return {f + first * b, std::min(sb.block_count, f + last * b)};
}

}  // namespace

std::uint64_t group_start_block(const ExtSuperblock& sb, std::uint32_t group) {
  return std::uint64_t{sb.first_data_block} + std::uint64_t{group} * sb.blocks_per_group;
}

// The last group may be short, so its end is cut at block_count. The group must start no later
// than block_count, or the subtraction wraps.
std::uint64_t blocks_in_group(const ExtSuperblock& sb, std::uint32_t group) {
  const std::uint64_t start = group_start_block(sb, group);
  const std::uint64_t next = start + sb.blocks_per_group;
  return std::min(sb.block_count, next) - start;
}

// A group beyond the last inode has none; the early return also keeps the subtraction below from
// wrapping.
std::uint64_t inodes_in_group(const ExtSuperblock& sb, std::uint32_t group) {
  const std::uint64_t before = std::uint64_t{group} * sb.inodes_per_group;
  if (before >= sb.inodes) return 0;
  return std::min<std::uint64_t>(sb.inodes_per_group, sb.inodes - before);
}

// Without the sparse-super feature each group carries a copy. With it, copies sit in groups 0 and
// 1 and in powers of 3, 5 and 7.
bool group_has_backup(const ExtSuperblock& sb, std::uint32_t group) {
  if ((sb.ro_compat & RO_COMPAT_SPARSE_SUPER) == 0) return true;
  return group <= 1 || is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

// Comparing neighbours is enough on a sorted list: a range that reaches any later one also reaches
// past the start of the next one.
bool ranges_overlap(std::span<const BlockRange> sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1].end > sorted[i].start) return true;
  return false;
}

// The two checksum bytes at 0x1E are hashed as zeros, so the result does not depend on the value
// stored there. The group number goes in first, so a descriptor copied to another group's slot
// gives a different sum. A 32-byte descriptor has no tail after 0x20.
std::uint32_t group_descriptor_checksum(const ExtSuperblock& sb, std::uint32_t group,
                                        std::span<const std::uint8_t> descriptor,
                                        std::size_t descriptor_size) {
  static constexpr std::uint8_t kZero[2] = {0, 0};
  const auto d = descriptor.first(std::min(descriptor.size(), descriptor_size));
  std::uint32_t crc = ext_crc32c_u32(group, sb.checksum_seed);
  crc = ext_crc32c(d.first(std::min<std::size_t>(d.size(), 0x1E)), crc);
  crc = ext_crc32c(kZero, crc);
  if (d.size() > 0x20) crc = ext_crc32c(d.subspan(0x20), crc);
  return crc;
}

ExtResult<ExtGroupSet> read_group_descriptors(const zephrin::block::BlockSource& volume,
                                              const ExtSuperblock& sb, const StopCheck& stop) {
  if (!sb.metadata_supported)
    return std::unexpected(ExtError::bare("EXT metadata feature gate is closed"));
  const std::uint64_t bs = sb.block_size;
  const std::uint64_t desc_size = sb.descriptor_size;
  // Widened to 64 bits before multiplying, so a large group count cannot overflow.
  const std::uint64_t table_bytes = std::uint64_t{sb.groups} * desc_size;
  ExtGroupSet set;
  set.descriptors.reserve(sb.groups);
  set.reserved.reserve(std::size_t{sb.groups} * 3 + 64);

  // Superblock and descriptor-table copies.
  const std::uint64_t d = (table_bytes + bs - 1) / bs;
  // Blocks set aside for growing the descriptor table follow each copy of it, and they count as
  // reserved too.
  const std::uint64_t r =
      (sb.compat & COMPAT_RESIZE_INODE) != 0 ? sb.reserved_descriptor_blocks : 0;
  for (std::uint32_t g = 0; g < sb.groups; ++g) {
    if (!group_has_backup(sb, g)) continue;
    const std::uint64_t start = group_start_block(sb, g);
    // One superblock block, the table and its growth blocks. A copy starting at 8193 with d = 2
    // and r = 256 ends at 8452, and must stay inside both its group and the filesystem.
    const auto end = checked_add(start, 1 + d + r);
    if (!end || *end > std::min(sb.block_count, start + sb.blocks_per_group))
      return std::unexpected(invalid("metadata range outside filesystem"));
    set.reserved.push_back({start, *end});
  }

  // The primary table starts in the block after the superblock's. The backup copies are reserved
  // above but not read.
  const std::uint64_t table_block = std::uint64_t{sb.first_data_block} + 1;
  if (table_block >= sb.block_count) return std::unexpected(invalid("block outside volume"));
  auto table = read_ext_metadata(volume, table_block * bs, table_bytes, stop);
  if (!table) return std::unexpected(table.error());

  std::uint64_t free_blocks = 0, free_inodes = 0;
  // Rounded up, so a partly filled last block still belongs to the inode table.
  const std::uint64_t itable_blocks =
      (std::uint64_t{sb.inodes_per_group} * sb.inode_size + bs - 1) / bs;
  for (std::uint32_t g = 0; g < sb.groups; ++g) {
    if (stop()) return std::unexpected(ExtError::stopped());
    const auto bytes = std::span<const std::uint8_t>(*table).subspan(g * desc_size, desc_size);
    kld::base::ByteReader rd(bytes);
    // Tested before any field is decoded, so damage is reported as a checksum error and not as a
    // bad counter. The field holds 16 bits, hence the mask.
    if (sb.metadata_csum() &&
        (group_descriptor_checksum(sb, g, bytes, desc_size) & 0xFFFF) != rd.le16(0x1E)) {
      (void)rd.ok();
      return std::unexpected(invalid("group descriptor CRC32C"));
    }
    // Descriptors of 64 bytes or more keep the high halves of their fields from 0x20 on; for
    // shorter ones the high halves stay zero.
    const bool wide = desc_size >= 64;
    auto lo_hi32 = [&](std::size_t lo, std::size_t hi) {
      std::uint64_t v = rd.le32(lo);
      if (wide) v |= std::uint64_t{rd.le32(hi)} << 32;
      return v;
    };
    auto lo_hi16 = [&](std::size_t lo, std::size_t hi) {
      std::uint32_t v = rd.le16(lo);
      if (wide) v |= std::uint32_t{rd.le16(hi)} << 16;
      return v;
    };
    ExtGroupDescriptor desc;
    desc.block_bitmap = lo_hi32(0x00, 0x20);
    desc.inode_bitmap = lo_hi32(0x04, 0x24);
    desc.inode_table = lo_hi32(0x08, 0x28);
    desc.inode_table_blocks = itable_blocks;
    desc.free_blocks = lo_hi16(0x0C, 0x2C);
    desc.free_inodes = lo_hi16(0x0E, 0x2E);
    const std::uint32_t used_dirs = lo_hi16(0x10, 0x30);
    desc.flags = rd.le16(0x12);
    desc.block_bitmap_checksum = lo_hi16(0x18, 0x38);
    desc.inode_bitmap_checksum = lo_hi16(0x1A, 0x3A);
    const std::uint32_t unused_inodes = lo_hi16(0x1C, 0x32);
    if (!rd.ok()) return std::unexpected(invalid("group flags or counters"));

    const std::uint64_t blocks = blocks_in_group(sb, g);
    const std::uint64_t inodes = inodes_in_group(sb, g);
    const bool uninit = (desc.flags & (BG_INODE_UNINIT | BG_BLOCK_UNINIT)) != 0;
    // Flags above the three known bits are refused, and uninitialised groups are accepted only
    // under metadata_csum and not for group 0. free_inodes > inodes must stay ahead of the
    // used_dirs test, whose subtraction would otherwise wrap.
    if (desc.flags >= 8 || (uninit && (g == 0 || !sb.metadata_csum())) ||
        ((desc.flags & BG_INODE_UNINIT) != 0 && desc.free_inodes != inodes) ||
        desc.free_blocks > blocks || desc.free_inodes > inodes ||
        used_dirs > inodes - desc.free_inodes || (sb.metadata_csum() && unused_inodes > inodes))
      return std::unexpected(invalid("group flags or counters"));

    const FlexSpan flex = flex_span(sb, g);
    const std::pair<std::uint64_t, std::uint64_t> ranges[3] = {
        {desc.block_bitmap, 1}, {desc.inode_bitmap, 1}, {desc.inode_table, itable_blocks}};
    for (const auto& [start, length] : ranges) {
      if (start < flex.start)
        return std::unexpected(invalid("group metadata outside its group/flex group"));
      // The checked addition refuses a start so large that start + length would wrap to a small
      // end and pass the bound.
      const auto end = checked_add(start, length);
      if (length == 0 || !end || *end > flex.end)
        return std::unexpected(invalid("metadata range outside filesystem"));
      set.reserved.push_back({start, *end});
    }
    set.descriptors.push_back(desc);
    free_blocks += desc.free_blocks;
    free_inodes += desc.free_inodes;
  }

  // Backup copies were added first and the per-group ranges after them, so the list is out of
  // order until here. Both the neighbour test and the later binary search depend on this sort.
  std::sort(set.reserved.begin(), set.reserved.end());
  if (ranges_overlap(set.reserved))
    return std::unexpected(invalid("overlapping reserved metadata ranges"));
  // Compared after the loop because the superblock's counts are totals over all groups.
  if (free_blocks != sb.free_blocks || free_inodes != sb.free_inodes)
    return std::unexpected(invalid("superblock/group counter mismatch"));
  return set;
}

// Reads one bitmap block and accepts it if its checksum, free count and padding agree. Serves
// blocks and inodes alike: valid_bits is what the group really has, bits_per_group what a full
// group would have. With 8192 bits of which 5000 are valid, the 3192 padding bits must all be set.
ExtResult<std::vector<std::uint8_t>> read_allocation_bitmap(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint64_t block,
    std::uint64_t bits_per_group, std::uint64_t valid_bits, std::uint32_t stored_checksum,
    std::uint32_t free_count, const StopCheck& stop) {
  auto offset = ext_block_offset(sb, block);
  if (!offset) return std::unexpected(offset.error());
  auto bitmap = read_ext_metadata(volume, *offset, sb.block_size, stop);
  if (!bitmap) return std::unexpected(bitmap.error());
  const std::uint64_t bit_capacity = std::uint64_t{sb.block_size} * 8;
  // The superblock keeps both counts within one block; hold them to it anyway.
  if (bits_per_group > bit_capacity || valid_bits > bits_per_group)
    return std::unexpected(invalid("allocation bitmap counters or padding"));
  if (sb.metadata_csum()) {
    // The checksum covers the bits of a full group, not the whole block: 2000 inodes per group
    // means 250 bytes.
    const std::uint32_t crc = ext_crc32c(
        std::span<const std::uint8_t>(*bitmap).first(static_cast<std::size_t>(bits_per_group / 8)),
        sb.checksum_seed);
    const bool wide = sb.descriptor_size >= 64;
    // Short descriptors store just the low 16 bits of the checksum, so only those can be compared.
    if ((wide ? crc : (crc & 0xFFFF)) != (wide ? stored_checksum : (stored_checksum & 0xFFFF)))
      return std::unexpected(invalid("allocation bitmap CRC32C"));
  }
  const std::uint64_t set_bits = count_set_bits(*bitmap, 0, valid_bits);
  const std::uint64_t padding_set = count_set_bits(*bitmap, valid_bits, bits_per_group);
  if (valid_bits - set_bits != free_count || padding_set != bits_per_group - valid_bits)
    return std::unexpected(invalid("allocation bitmap counters or padding"));
  return bitmap;
}

ExtResult<std::optional<std::vector<std::uint8_t>>> check_reserved_blocks_allocated(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t group,
    const ExtGroupDescriptor& desc, std::span<const BlockRange> reserved, const StopCheck& stop) {
  // Success with an empty optional: an uninitialised bitmap has no content worth reading, which is
  // not an error.
  if ((desc.flags & BG_BLOCK_UNINIT) != 0) return std::optional<std::vector<std::uint8_t>>();
  const std::uint64_t start = group_start_block(sb, group);
  const std::uint64_t count = blocks_in_group(sb, group);
  auto bitmap = read_allocation_bitmap(volume, sb, desc.block_bitmap, sb.blocks_per_group, count,
                                       desc.block_bitmap_checksum, desc.free_blocks, stop);
  if (!bitmap) return std::unexpected(bitmap.error());
  const std::uint64_t end = start + count;
  // Ranges are sorted and disjoint, so their ends are sorted too.
  auto it = std::partition_point(reserved.begin(), reserved.end(),
                                 [&](const BlockRange& r) { return r.end <= start; });
  for (; it != reserved.end() && it->start < end; ++it) {
    // Clips the range to this group and turns block numbers into bit numbers. For a group of 8192
    // blocks at 8193, the range [16380, 16400) becomes bits [8187, 8192); the rest is tested with
    // the next group.
    const std::uint64_t from = std::max(it->start, start) - start;
    const std::uint64_t to = std::min(it->end, end) - start;
    if (count_set_bits(*bitmap, from, to) != to - from)
      return std::unexpected(invalid("reserved metadata marked free"));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bitmap));
}

ExtResult<std::optional<std::vector<std::uint8_t>>> check_reserved_inodes_allocated(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t group,
    const ExtGroupDescriptor& desc, const StopCheck& stop) {
  if ((desc.flags & BG_INODE_UNINIT) != 0) return std::optional<std::vector<std::uint8_t>>();
  auto bitmap = read_allocation_bitmap(volume, sb, desc.inode_bitmap, sb.inodes_per_group,
                                       inodes_in_group(sb, group), desc.inode_bitmap_checksum,
                                       desc.free_inodes, stop);
  if (!bitmap) return std::unexpected(bitmap.error());
  if (group == 0) {
    // Inode numbers start at 1, so bit 0 is inode 1. If the first ordinary inode is 11, bits 0 to
    // 9 must be set.
    const std::uint64_t reserved = sb.first_non_reserved_inode - 1;
    if (count_set_bits(*bitmap, 0, reserved) != reserved)
      return std::unexpected(invalid("reserved/root inode marked free"));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bitmap));
}

// Runs both bitmap checks before filling the result, so a failure yields an error and no partial
// observation. For a bitmap that was not read, the count, checksum state and bytes keep their
// defaults.
ExtResult<ExtGroupObservation> observe_group(const zephrin::block::BlockSource& volume,
                                             const ExtSuperblock& sb, std::uint32_t group,
                                             const ExtGroupDescriptor& desc,
                                             std::span<const BlockRange> reserved,
                                             const StopCheck& stop) {
  auto blocks = check_reserved_blocks_allocated(volume, sb, group, desc, reserved, stop);
  if (!blocks) return std::unexpected(blocks.error());
  auto inodes = check_reserved_inodes_allocated(volume, sb, group, desc, stop);
  if (!inodes) return std::unexpected(inodes.error());
  ExtGroupObservation o;
  o.block_bitmap_block = decimal_text(desc.block_bitmap);
  o.inode_bitmap_block = decimal_text(desc.inode_bitmap);
  o.inode_table_block = decimal_text(desc.inode_table);
  o.inode_table_blocks = decimal_text(desc.inode_table_blocks);
  o.group = group;
  o.free_blocks = desc.free_blocks;
  o.free_inodes = desc.free_inodes;
  o.block_bitmap_read = blocks->has_value();
  o.inode_bitmap_read = inodes->has_value();
  o.inode_table_zeroed = (desc.flags & BG_INODE_ZEROED) != 0;
  o.metadata_csum = sb.metadata_csum();
  // A bitmap read without metadata_csum had no checksum to compare, which is kept apart from the
  // Unverified state of an unread one.
  const ExtChecksumState read_state =
      sb.metadata_csum() ? ExtChecksumState::Verified : ExtChecksumState::NotPresent;
  if (o.block_bitmap_read) {
    // The bitmap check proved the descriptor's count.
    o.bitmap_free_blocks = desc.free_blocks;
    o.block_bitmap_checksum = read_state;
    o.block_bitmap = std::move(**blocks);
  }
  if (o.inode_bitmap_read) {
    o.bitmap_free_inodes = desc.free_inodes;
    o.inode_bitmap_checksum = read_state;
    o.inode_bitmap = std::move(**inodes);
  }
  return o;
}

}  // namespace kld::engine::ext
