/*
 * Decodes one inode slot into a record and reads slots out of an inode table through a one-page
 * cache. Both public decoders end in fill_ext_inode, which works out the slot's position, takes
 * its state from the bitmap, obtains the bytes and checks the checksum before it interprets mode,
 * size or flags. A table scan can take a span from read_inode_table_slot and hand it to
 * decode_ext_inode_into; the decoder copies the bytes, so the record does not depend on the cached
 * page. Failures come back as ExtError values, and a record is to be used only after success.
 */
#include "engine/ext/volume/ext_inode.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::metadata(reason); }

// Flags whose data the readers cannot interpret: compression, encryption,
// inline data, case folding.
constexpr std::uint32_t UNSUPPORTED_ENCODING = 0x50000804;

}  // namespace

// The state's numeric value is the index, so the text array must keep the order of the
// enumerators.
std::string_view ext_allocation_text(ExtAllocationState s) {
  return EXT_ALLOCATION_STATE_TEXTS[static_cast<std::size_t>(s)];
}

// The top four bits of the mode pick the type: 0x81A4 >> 12 is 8, a regular file, and 0x41ED gives
// 4, a directory. The decoder compares the result with the KIND_ constants by text, so those cases
// must go on returning the same constants.
std::string_view ext_inode_kind(std::uint16_t mode) {
  switch (mode >> 12) {
    case 1:
      return "FIFO";
    case 2:
      return "Character device";
    case 4:
      return KIND_DIRECTORY;
    case 6:
      return "Block device";
    case 8:
      return KIND_REGULAR;
    case 10:
      return KIND_SYMLINK;
    case 12:
      return "Socket";
    default:
      return KIND_UNKNOWN;
  }
}

// Recomputes the CRC over the inode number, the four bytes at 100 and then the whole slot, with
// the stored checksum halves replaced by zeros. An extra_size of 4 or more needs a slot of at
// least 132 bytes; fill_ext_inode ensures this by bounding the extra size by the slot before it
// calls.
bool inode_checksum_matches(const ExtSuperblock& sb, std::uint32_t number,
                            std::span<const std::uint8_t> slot, std::uint32_t extra_size) {
  static constexpr std::uint8_t kZero[2] = {0, 0};
  if (slot.size() < 128) return false;
  kld::base::ByteReader rd(slot);
  std::uint32_t crc = ext_crc32c_u32(number, sb.checksum_seed);
  crc = ext_crc32c(slot.subspan(100, 4), crc);
  crc = ext_crc32c(slot.first(124), crc);
  crc = ext_crc32c(kZero, crc);
  std::uint32_t stored = rd.le16(124);
  // Without room for the high half at 130, only 16 bits are stored, so the computed value is cut
  // to match. Bytes 130 and 131 are then ordinary data and go into the CRC as they stand.
  if (extra_size < 4) {
    crc = ext_crc32c(slot.subspan(126), crc);
    crc &= 0xFFFF;
  } else {
    crc = ext_crc32c(slot.subspan(126, 4), crc);
    crc = ext_crc32c(kZero, crc);
    crc = ext_crc32c(slot.subspan(132), crc);
    stored |= std::uint32_t{rd.le16(130)} << 16;
  }
  return rd.ok() && crc == stored;
}

namespace {

// Fills `rec` in place: the caller's record is the returned value itself, so
// none of its short texts is copied again on the way out.
ExtResult<void> fill_ext_inode(ExtInodeRecord& rec, const zephrin::block::BlockSource& volume,
                               const ExtSuperblock& sb, std::uint32_t number,
                               const ExtGroupDescriptor& desc,
                               std::optional<std::span<const std::uint8_t>> inode_bitmap,
                               std::uint64_t view_base, const StopCheck& stop,
                               std::optional<std::span<const std::uint8_t>> slot,
                               std::vector<std::uint8_t> buffer) {
  if (stop()) return std::unexpected(ExtError::stopped());
  // Inode numbers start at 1; zero would wrap in the subtraction below and select a far-off group.
  if (number == 0) return std::unexpected(invalid("inode offset"));
  rec.number = number;
  // With 256 inodes per group, number 300 gives group 1 and index 43, since 299 = 256 + 43.
  rec.group = (number - 1) / sb.inodes_per_group;
  const std::uint64_t index = (number - 1) % sb.inodes_per_group;
  auto table = ext_block_offset(sb, desc.inode_table);
  if (!table) return std::unexpected(table.error());
  const auto within = checked_mul(index, std::uint64_t{sb.inode_size});
  const auto volume_offset = within ? checked_add(*table, *within) : std::nullopt;
  if (!volume_offset) return std::unexpected(invalid("inode offset"));
  // The first sum is relative to the volume; view_base shifts it to the position in the enclosing
  // source. Reads below use the volume offset, and the shifted one is only reported.
  const auto source_offset = checked_add(view_base, *volume_offset);
  if (!source_offset) return std::unexpected(invalid("source inode offset"));
  rec.volume_offset = decimal_text(*volume_offset);
  rec.source_offset = decimal_text(*source_offset);

  // Without a bitmap the record ends here with its position alone: the slot is neither read nor
  // checked, even when the caller supplied it.
  if (!inode_bitmap) {
    rec.allocation = ExtAllocationState::Unknown;
    return {};
  }
  if (index / 8 >= inode_bitmap->size()) return std::unexpected(invalid("inode offset"));
  rec.allocation =
      bitmap_bit(*inode_bitmap, index) ? ExtAllocationState::Allocated : ExtAllocationState::Free;
  const bool allocated = rec.allocation == ExtAllocationState::Allocated;

  std::vector<std::uint8_t> bytes = std::move(buffer);
  if (slot) {
    if (slot->size() != sb.inode_size) return std::unexpected(invalid("inode page slot length"));
    // assign copies into the handed-on buffer, so a scan over equal-sized slots need not allocate
    // for each one.
    bytes.assign(slot->begin(), slot->end());
  } else {
    auto read = read_ext_metadata(volume, *volume_offset, sb.inode_size, stop);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  // A slot of zeros is normal for a free inode and carries no checksum to test, so this comes
  // before the CRC. The fields and raw stay absent, and checksum stays Unverified.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    if (allocated) return std::unexpected(invalid("allocated inode is empty"));
    rec.empty = true;
    return {};
  }
  const auto head = kld::base::fixed<128>(bytes);
  if (!head) return std::unexpected(invalid("inode page slot length"));
  std::uint32_t extra = 0;
  // The extra area must end inside the slot: a 256-byte slot allows at most 128, so 132 is
  // refused, as is 30, which is not a multiple of 4. A 128-byte slot has no such field and keeps
  // zero.
  if (sb.inode_size > 128) {
    kld::base::ByteReader rd(bytes);
    extra = rd.le16(128);
    if (!rd.ok() || extra % 4 != 0 || extra > std::uint32_t{sb.inode_size} - 128u)
      return std::unexpected(invalid("inode extra size"));
  }
  // Free slots with any nonzero byte are checked as well, so a damaged one is an error and not a
  // record.
  if (sb.metadata_csum()) {
    if (!inode_checksum_matches(sb, number, bytes, extra))
      return std::unexpected(invalid("inode CRC32C"));
    rec.checksum = ExtChecksumState::Verified;
  } else {
    rec.checksum = ExtChecksumState::NotPresent;
  }

  const std::uint16_t mode = head->le16<0>();
  const std::string_view kind = ext_inode_kind(mode);
  const std::uint16_t links = head->le16<26>();
  std::uint32_t dtime = head->le32<20>();
  // These rules bind allocated inodes only. A free slot may hold an odd type, no links or a
  // deletion time, which is what the deletion claim below looks for.
  if (allocated) {
    if (kind == KIND_UNKNOWN || (number == 2 && kind != KIND_DIRECTORY))
      return std::unexpected(invalid("allocated inode type"));
    if (links == 0 || dtime != 0)
      return std::unexpected(invalid("allocated inode deletion/link conflict"));
    dtime = 0;
  }
  std::uint64_t size = head->le32<4>();
  // The word at 108 counts as the high half of the size for regular files alone. Low word
  // 705,032,704 with high word 1 gives 5,000,000,000 for a file but 705,032,704 for a directory.
  if (kind == KIND_REGULAR) size |= std::uint64_t{head->le32<108>()} << 32;
  const std::uint32_t flags = head->le32<32>();

  std::string_view hint;
  if ((flags & UNSUPPORTED_ENCODING) != 0) {
    hint = "Unsupported inode encoding";
  } else if ((flags & INODE_FLAG_EXTENTS) != 0) {
    if ((sb.incompat & INCOMPAT_EXTENTS) == 0)
      return std::unexpected(invalid("inode extent flag without filesystem feature"));
    const std::uint16_t entries = head->le16<42>(), max = head->le16<44>();
    // The root occupies the 60 bytes from offset 40: a 12-byte header leaves room for (60 - 12) /
    // 12 = 4 entries. The check applies to free slots too.
    if (head->le16<40>() != 0xF30A || entries > max || max < 1 || max > 4 || head->le16<46>() >= 6)
      return std::unexpected(invalid("inline extent root header"));
    hint = "Extent root header only";
  } else if (kind == KIND_SYMLINK && size < 61) {
    hint = "Possible inline symlink (not read)";
  } else {
    hint = "Legacy block map (not traversed)";
  }

  rec.mode = mode;
  rec.kind = std::string(kind);
  rec.generation = head->le32<100>();
  rec.links = links;
  rec.logical_bytes = decimal_text(size);
  rec.deletion_time = dtime;
  rec.modified_time = head->le32<16>();
  rec.flags = hex_word_text(flags);
  rec.layout_hint = hint;
  // All the signs must agree: a free slot, a known type, a deletion time and no remaining link.
  // Metadata left with one link makes no claim.
  rec.deleted_metadata_claim =
      !allocated && mode != 0 && kind != KIND_UNKNOWN && dtime != 0 && links == 0;
  rec.raw = std::move(bytes);
  return {};
}

}  // namespace

ExtResult<ExtInodeRecord> decode_ext_inode(
    const zephrin::block::BlockSource& volume, const ExtSuperblock& sb, std::uint32_t number,
    const ExtGroupDescriptor& desc, std::optional<std::span<const std::uint8_t>> inode_bitmap,
    std::uint64_t view_base, const StopCheck& stop,
    std::optional<std::span<const std::uint8_t>> slot) {
  // One returned object on every path, so it is built where the caller keeps it.
  ExtResult<ExtInodeRecord> out(std::in_place);
  if (auto r =
          fill_ext_inode(*out, volume, sb, number, desc, inode_bitmap, view_base, stop, slot, {});
      !r)
    out = std::unexpected(std::move(r.error()));
  return out;
}

ExtResult<void> decode_ext_inode_into(ExtInodeRecord& rec,
                                      const zephrin::block::BlockSource& volume,
                                      const ExtSuperblock& sb, std::uint32_t number,
                                      const ExtGroupDescriptor& desc,
                                      std::optional<std::span<const std::uint8_t>> inode_bitmap,
                                      std::uint64_t view_base, const StopCheck& stop,
                                      std::span<const std::uint8_t> slot) {
  // The slot buffer of the previous inode is handed on; nothing else survives.
  std::vector<std::uint8_t> buffer = rec.raw ? std::move(*rec.raw) : std::vector<std::uint8_t>{};
  // The buffer had to be taken out first, because this assignment drops whatever raw still holds.
  rec = ExtInodeRecord{};
  return fill_ext_inode(rec, volume, sb, number, desc, inode_bitmap, view_base, stop, slot,
                        std::move(buffer));
}

// Serves a slot from the cached page or replaces that page. The cache is keyed by group and page
// offset, not by volume, so one cache must stay with one volume and superblock.
ExtResult<std::span<const std::uint8_t>> read_inode_table_slot(
    InodePageCache& cache, const zephrin::block::BlockSource& volume, const ExtSuperblock& sb,
    const ExtGroupDescriptor& desc, std::uint32_t group, std::uint64_t index,
    std::uint32_t& pages_read, const StopCheck& stop) {
  if (stop()) return std::unexpected(ExtError::stopped());
  const std::uint64_t size = sb.inode_size;
  const auto table_bytes = checked_mul(inodes_in_group(sb, group), size);
  const auto table_cap = checked_mul(std::uint64_t{sb.block_size}, desc.inode_table_blocks);
  if (!table_bytes || !table_cap || *table_bytes > *table_cap)
    return std::unexpected(ExtError::provider("inode page table size"));
  const auto slot_offset = checked_mul(index, size);
  if (!slot_offset || *slot_offset >= *table_bytes)
    return std::unexpected(ExtError::provider("inode page slot bounds"));
  // Rounds down to a 64 KiB boundary within the table: index 300 at 256 bytes is offset 76,800, so
  // page 65,536 and position 11,264 inside it.
  const std::uint64_t page_offset = *slot_offset - *slot_offset % INODE_PAGE_BYTES;
  if (!cache.present || cache.group != group || cache.page_offset != page_offset) {
    // The budget is tested on a miss only, so slots of the held page remain available once it is
    // spent.
    if (pages_read >= INODE_PAGE_BUDGET)
      return std::unexpected(ExtError::provider_budget("inode table pages"));
    // The last page stops at the end of the inodes, not at a full 64 KiB.
    const std::uint64_t length = std::min(*table_bytes - page_offset, INODE_PAGE_BYTES);
    auto table_offset = ext_block_offset(sb, desc.inode_table);
    if (!table_offset) return std::unexpected(table_offset.error());
    const auto at = checked_add(page_offset, *table_offset);
    if (!at) return std::unexpected(ExtError::provider("inode page address"));
    auto page = read_ext_metadata(volume, *at, length, stop);
    if (!page) return std::unexpected(page.error());
    // The key changes only after a successful read, so a failed read leaves the earlier page and
    // its key matching.
    cache.bytes = std::move(*page);
    cache.present = true;
    cache.group = group;
    cache.page_offset = page_offset;
    ++pages_read;
  }
  const std::uint64_t in_page = *slot_offset - page_offset;
  if (in_page + size > cache.bytes.size())
    return std::unexpected(ExtError::provider("inode page short slot"));
  return std::span<const std::uint8_t>(cache.bytes).subspan(in_page, size);
}

// Offsets and the logical size go out as decimal strings, and absent fields as null. The key order
// is part of the output that the tests compare.
void write_json(JsonOut& o, const ExtInodeRecord& r) {
  o.raw("{\"number\":").u64(r.number);
  o.raw(",\"group\":").u64(r.group);
  o.raw(",\"volume_offset\":").string(r.volume_offset);
  o.raw(",\"source_offset\":").string(r.source_offset);
  o.raw(",\"allocation\":").string(ext_allocation_text(r.allocation));
  o.raw(",\"checksum\":").string(ext_checksum_text(r.checksum));
  o.raw(",\"empty\":").boolean(r.empty);
  write_number_or_null(o.raw(",\"mode\":"), r.mode);
  write_text_or_null(o.raw(",\"kind\":"), r.kind);
  write_number_or_null(o.raw(",\"generation\":"), r.generation);
  write_number_or_null(o.raw(",\"links\":"), r.links);
  write_text_or_null(o.raw(",\"logical_bytes\":"), r.logical_bytes);
  write_number_or_null(o.raw(",\"deletion_time\":"), r.deletion_time);
  write_number_or_null(o.raw(",\"modified_time\":"), r.modified_time);
  write_text_or_null(o.raw(",\"flags\":"), r.flags);
  write_text_or_null(o.raw(",\"layout_hint\":"), r.layout_hint);
  o.raw(",\"deleted_metadata_claim\":").boolean(r.deleted_metadata_claim);
  o.raw("}");
}

}  // namespace kld::engine::ext
