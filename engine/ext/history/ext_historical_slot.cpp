/*
 * Finds structures inside one journal transaction and holds them against the current volume. Both
 * public checks work alike: they compute which filesystem block should hold the structure, look
 * for a copy with that target in the transaction, unescape its bytes from the ring and compare
 * them with the current superblock, the descriptors or the version record. The geometry check
 * returns its findings as values, while the slot lookup ends at the first mismatch with an error.
 * No state is kept between calls.
 */
#include "engine/ext/history/ext_historical_slot.h"

#include "base/bytes.h"
#include "engine/ext/journal/ext_journal_versions.h"
#include "engine/ext/volume/ext_metadata.h"

namespace kld::engine::ext {

namespace {

ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }

// The pointer leads into t.copies and is valid no longer than that vector. If a block was logged
// twice, the earlier entry in the list is returned.
const ExtJournalCopy* first_copy_of(const ExtJournalTransaction& t, std::uint64_t block) {
  for (const auto& c : t.copies)
    if (parse_journal_target(c.target_fs_block) == block) return &c;
  return nullptr;
}

// Everything of the geometry a reader relies on; the counters may differ.
bool same_geometry(const ExtSuperblock& a, const ExtSuperblock& b) {
  // INCOMPAT_RECOVER is masked on both sides because ext sets it while the journal is in use and
  // clears it afterwards, so it can differ with an unchanged layout.
  return a.uuid == b.uuid && a.block_size == b.block_size && a.block_count == b.block_count &&
         a.blocks_per_group == b.blocks_per_group && a.inodes_per_group == b.inodes_per_group &&
         a.inodes == b.inodes && a.first_data_block == b.first_data_block &&
         a.inode_size == b.inode_size && a.descriptor_size == b.descriptor_size &&
         a.first_non_reserved_inode == b.first_non_reserved_inode && a.compat == b.compat &&
         (a.incompat & ~INCOMPAT_RECOVER) == (b.incompat & ~INCOMPAT_RECOVER) &&
         a.ro_compat == b.ro_compat && a.checksum_seed == b.checksum_seed &&
         a.flex_group_size == b.flex_group_size &&
         a.reserved_descriptor_blocks == b.reserved_descriptor_blocks &&
         a.journal_inode == b.journal_inode && a.journal_uuid_present == b.journal_uuid_present;
}

GeometryObservation superblock_observation(const ExtSuperblock& sb, const JournalRing& ring,
                                           const ExtJournalTransaction& t) {
  const ExtJournalCopy* copy = first_copy_of(t, sb.first_data_block);
  if (copy == nullptr) return GeometryObservation::NotObserved;
  const JournalBlockBytes block = unescape_journal_block(ring, *copy);
  // The superblock starts at byte 1024 of the volume. With 1 KiB blocks that is the start of block
  // 1; with larger blocks it is 1024 bytes into block 0.
  const std::size_t at = sb.block_size == 1024 ? 0 : 1024;
  // Must come before subspan, which has undefined behaviour when the range runs past the block.
  if (block.bytes().size() < at + EXT_SUPERBLOCK_BYTES)
    return GeometryObservation::ConflictsOrInvalid;
  auto parsed = parse_ext_superblock(block.bytes().subspan(at, EXT_SUPERBLOCK_BYTES),
                                     std::uint64_t{sb.block_size} * sb.block_count);
  if (!parsed || !same_geometry(*parsed, sb)) return GeometryObservation::ConflictsOrInvalid;
  return GeometryObservation::MatchesCurrent;
}

GeometryObservation descriptor_observation(const ExtSuperblock& sb,
                                           std::span<const ExtGroupDescriptor> descriptors,
                                           const JournalRing& ring, const ExtJournalTransaction& t,
                                           std::uint32_t inode) {
  // Inode 0 would wrap in the subtraction below, and the other two values are divisors.
  if (inode == 0 || sb.inodes_per_group == 0 || sb.block_size == 0)
    return GeometryObservation::ConflictsOrInvalid;
  const std::uint32_t group = (inode - 1) / sb.inodes_per_group;
  if (group >= descriptors.size()) return GeometryObservation::ConflictsOrInvalid;
  const std::uint64_t offset = std::uint64_t{group} * sb.descriptor_size;
  // The descriptor table starts in the block after the superblock's. With 1 KiB blocks,
  // first_data_block 1 and 32-byte descriptors, group 40 has offset 1280, so it lies in block 1 +
  // 1 + 1 = 3 at byte 256.
  const std::uint64_t block = std::uint64_t{sb.first_data_block} + 1 + offset / sb.block_size;
  const std::size_t in_block = static_cast<std::size_t>(offset % sb.block_size);
  const ExtJournalCopy* copy = first_copy_of(t, block);
  if (copy == nullptr) return GeometryObservation::NotObserved;
  const JournalBlockBytes bytes = unescape_journal_block(ring, *copy);
  if (in_block + sb.descriptor_size > bytes.bytes().size())
    return GeometryObservation::ConflictsOrInvalid;
  const auto d = bytes.bytes().subspan(in_block, sb.descriptor_size);
  auto le32 = [&](std::size_t at) { return kld::base::detail::load_le<std::uint32_t>(&d[at]); };
  if (sb.metadata_csum()) {
    const std::uint16_t stored = kld::base::detail::load_le<std::uint16_t>(&d[30]);
    const std::uint32_t sum = group_descriptor_checksum(sb, group, d, sb.descriptor_size);
    // The descriptor stores just the low 16 bits of the sum, so the computed value is cut to
    // match.
    if ((sum & 0xFFFF) != stored) return GeometryObservation::ConflictsOrInvalid;
  }
  const bool wide = sb.descriptor_size >= 64;
  // Joins the two halves of an address. A descriptor under 64 bytes has no high half and gives 0
  // there, so it conflicts with a current address of 2^32 or more.
  auto field = [&](std::size_t low, std::size_t high) {
    return std::uint64_t{le32(low)} | (wide ? std::uint64_t{le32(high)} << 32 : 0);
  };
  const ExtGroupDescriptor& now = descriptors[group];
  // Just the three locations are compared; free counts and other fields may differ without a
  // conflict.
  if (field(0, 32) != now.block_bitmap || field(4, 36) != now.inode_bitmap ||
      field(8, 40) != now.inode_table)
    return GeometryObservation::ConflictsOrInvalid;
  return GeometryObservation::MatchesCurrent;
}

}  // namespace

std::string_view geometry_observation_text(GeometryObservation g) {
  switch (g) {
    case GeometryObservation::NotObserved:
      return "NotObserved";
    case GeometryObservation::MatchesCurrent:
      return "MatchesCurrent";
    case GeometryObservation::ConflictsOrInvalid:
      break;
  }
  // Placed after the switch so that a value outside the enumerators also gets a text.
  return "ConflictsOrInvalid";
}

// Refusals are told apart by message text alone, so a changed prefix would turn them into hard
// errors for callers.
bool is_historical_refusal(const ExtError& e) {
  return e.message().starts_with(HISTORICAL_REFUSAL_PREFIX);
}

GeometryPair check_historical_geometry(const ExtSuperblock& sb,
                                       std::span<const ExtGroupDescriptor> descriptors,
                                       const JournalRing& ring, const ExtJournalTransaction& t,
                                       std::uint32_t inode) {
  return {superblock_observation(sb, ring, t),
          descriptor_observation(sb, descriptors, ring, t, inode)};
}

ExtResult<std::vector<std::uint8_t>> locate_historical_inode_slot(
    const ExtSuperblock& sb, std::span<const ExtGroupDescriptor> descriptors,
    const JournalRing& ring, const ExtJournalTransaction& t, const ExtInodeVersion& v) {
  if (v.inode == 0 || sb.inodes_per_group == 0 || sb.block_size == 0)
    return std::unexpected(refusal("historical table group"));
  const std::uint32_t group = (v.inode - 1) / sb.inodes_per_group;
  if (group >= descriptors.size()) return std::unexpected(refusal("historical table group"));
  const ExtGroupDescriptor& desc = descriptors[group];
  // Inode 13 with 64 inodes per group, 256-byte inodes and 1 KiB blocks has offset 12 * 256 =
  // 3072, which is table block 3, byte 0.
  const std::uint64_t table_offset =
      std::uint64_t{(v.inode - 1) % sb.inodes_per_group} * sb.inode_size;
  const std::uint64_t table_index = table_offset / sb.block_size;
  const std::uint64_t in_block = table_offset % sb.block_size;
  // Keeps the address inside this group's table; past it, the block would belong to something
  // else.
  if (table_index >= desc.inode_table_blocks)
    return std::unexpected(refusal("historical file slot geometry"));
  if (in_block + sb.inode_size > sb.block_size || v.sequence != t.sequence)
    return std::unexpected(refusal("historical file slot geometry"));
  const std::uint64_t table_block = desc.inode_table + table_index;
  // Texts are compared as written: "+12" or "012" is not block 12.
  if (decimal_text(table_block) != v.target_table_block || v.slot_offset != in_block)
    return std::unexpected(refusal("historical file slot geometry"));
  const ExtJournalCopy* copy = nullptr;
  for (const auto& c : t.copies) {
    // Both values must match: a transaction can hold several copies of one table block, and the
    // version names the journal block it was read from.
    if (c.journal_block == v.journal_block &&
        parse_journal_target(c.target_fs_block) == table_block) {
      copy = &c;
      break;
    }
  }
  if (copy == nullptr) return std::unexpected(refusal("historical file table copy absent"));
  const JournalBlockBytes block = unescape_journal_block(ring, *copy);
  if (in_block + sb.inode_size > block.bytes().size())
    return std::unexpected(refusal("historical file slot geometry"));
  const auto view = block.bytes().subspan(static_cast<std::size_t>(in_block), sb.inode_size);
  std::vector<std::uint8_t> slot(view.begin(), view.end());
  // The result has two levels: an outer error is passed on unchanged, while an empty inner value
  // means the slot holds no inode and becomes a refusal.
  auto shape = check_historical_inode(sb, v.inode, slot);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return std::unexpected(refusal("historical file inode absent"));
  // Guards the fixed offsets below, the furthest of which reads bytes 100 to 103.
  if (slot.size() < 128) return std::unexpected(refusal("historical file slot geometry"));
  const std::uint32_t generation = kld::base::detail::load_le<std::uint32_t>(&slot[100]);
  const std::uint16_t links = kld::base::detail::load_le<std::uint16_t>(&slot[26]);
  const std::uint32_t dtime = kld::base::detail::load_le<std::uint32_t>(&slot[20]);
  // The location alone is not proof enough, so the fields decoded from the bytes must also equal
  // what the version recorded.
  if ((*shape)->kind != v.kind || decimal_text((*shape)->logical_bytes) != v.logical_bytes ||
      generation != v.generation || links != v.links || dtime != v.deletion_time)
    return std::unexpected(refusal("historical file slot differs from co-observation"));
  return slot;
}

}  // namespace kld::engine::ext
