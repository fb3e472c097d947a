/*
 * Parses and checks the fixed VHDX structures and hands plain values back to the opener. Fields
 * are read through bounds-checked helpers that turn a short buffer into a malformed error, and the
 * first failure ends a parse. Header and region-table functions work on buffers already in memory,
 * while the metadata parser reads the backing itself and updates the caller's digest as it goes.
 * Contents that break a rule are reported as malformed, and recognisable but unhandled features as
 * unsupported.
 */
#include "zephrin/image/vhdx_structures.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"
#include "zephrin/image/structure_read.h"

namespace zephrin::image {

namespace {

using kld::base::checked_add;

template <typename T>
ImageResult<T> read_field(VhdxBytes bytes, std::uint64_t offset, const char* missing) {
  // The field comes back empty when it does not fit in the buffer, and the caller's text then
  // names the width that was missing.
  auto v = le_field_at<T>(bytes, offset);
  if (!v) return std::unexpected(vhdx_malformed(missing));
  return *v;
}

// The 16 raw GUID bytes at offset, read as two u64 fields.
ImageResult<VhdxGuid> read_guid(VhdxBytes bytes, std::uint64_t offset) {
  const auto raw = kld::base::sub(bytes, offset, 16);
  if (!raw) return std::unexpected(vhdx_malformed("missing u64 field"));
  VhdxGuid g{};
  std::copy(raw->begin(), raw->end(), g.begin());
  return g;
}

}  // namespace

ImageError vhdx_malformed(std::string message) {
  return ImageError::malformed(ImageFormat::Vhdx, std::move(message));
}

void hash_vhdx_map_tag(kld::base::Sha256& digest) { hash_map_tag(digest, "KLD-VHDX-map-v1"); }

ImageResult<std::uint16_t> read_field_u16(VhdxBytes bytes, std::uint64_t offset) {
  return read_field<std::uint16_t>(bytes, offset, "missing u16 field");
}
ImageResult<std::uint32_t> read_field_u32(VhdxBytes bytes, std::uint64_t offset) {
  return read_field<std::uint32_t>(bytes, offset, "missing u32 field");
}
ImageResult<std::uint64_t> read_field_u64(VhdxBytes bytes, std::uint64_t offset) {
  return read_field<std::uint64_t>(bytes, offset, "missing u64 field");
}

// Works on the whole structure, since the checksum covers every byte given; a truncated or longer
// buffer would give another value.
ImageResult<void> check_vhdx_signature_crc(VhdxBytes bytes, std::string_view signature) {
  // The length tests come first so that memcmp cannot read past either operand.
  if (bytes.size() < 4 || signature.size() != 4 ||
      std::memcmp(bytes.data(), signature.data(), 4) != 0)
    return std::unexpected(vhdx_malformed("header/region signature missing"));
  auto stored = read_field_u32(bytes, 4);
  if (!stored) return std::unexpected(stored.error());
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  // The checksum is chained over three parts: bytes 0 to 3, four zeros in place of the stored
  // value, and the rest. For a 4096-byte header that is 4 + 4 + 4088 bytes, the same result as
  // zeroing the field in a copy. The read at offset 4 has already proved there are 8 bytes, so
  // subspan(8) is valid.
  std::uint32_t crc = kld::base::crc32c(bytes.first(4));
  crc = kld::base::crc32c(std::span<const std::uint8_t>(kZero, 4), crc);
  crc = kld::base::crc32c(bytes.subspan(8), crc);
  if (crc != *stored) return std::unexpected(vhdx_malformed("header/region CRC-32C mismatch"));
  return {};
}

ImageResult<VhdxRange> check_vhdx_range(std::uint64_t offset, std::uint64_t length,
                                        std::uint64_t limit) {
  // Added with a check, since a huge offset could otherwise wrap to a small end that passes the
  // limit.
  auto end = checked_add(offset, length);
  if (!end) return std::unexpected(ImageError::integer_overflow());
  // Starting at 1 MiB or later keeps every range clear of the identifier, headers and region
  // tables, which all lie in the first MiB. A range may end exactly at the limit.
  if (*end <= limit && length != 0 && length % VHDX_MIB == 0 && offset >= VHDX_MIB &&
      offset % VHDX_MIB == 0)
    return VhdxRange{offset, *end};
  return std::unexpected(vhdx_malformed("unaligned or out-of-bounds region/block range"));
}

// Picks the header with the higher sequence number, so 7 and 8 select the second. Version, log
// GUID and reserved bytes are then tested on the chosen header only; the other one needs just a
// valid signature, checksum and sequence field.
ImageResult<VhdxLogLocation> select_vhdx_header(VhdxBytes header1, VhdxBytes header2) {
  auto seq1 = read_field_u64(header1, 8);
  if (!seq1) return std::unexpected(seq1.error());
  auto seq2 = read_field_u64(header2, 8);
  if (!seq2) return std::unexpected(seq2.error());
  // With equal numbers nothing says which header is current, so neither is taken.
  if (*seq1 == *seq2) return std::unexpected(vhdx_malformed("ambiguous header sequence"));
  VhdxBytes current = *seq1 > *seq2 ? header1 : header2;

  // Besides the version test, this read proves the header has at least 68 bytes, which the subspan
  // for the log GUID below needs.
  auto version = read_field_u16(current, 66);
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return std::unexpected(ImageError::unsupported("VHDX header/log version"));
  auto log_version = read_field_u16(current, 64);
  if (!log_version) return std::unexpected(log_version.error());
  if (*log_version != 0) return std::unexpected(ImageError::unsupported("VHDX header/log version"));

  // A nonzero log GUID means the log holds entries still to replay.
  if (!all_zero(current.subspan(48, 16)))
    return std::unexpected(
        ImageError::unsupported("VHDX dirty log requires replay; read-only admission refused"));
  // The last field used ends at 72 + 8 = 80, and everything after it must be zero.
  if (current.size() > 80 && !all_zero(current.subspan(80)))
    return std::unexpected(vhdx_malformed("nonzero header reserved bytes"));

  auto log_offset = read_field_u64(current, 72);
  if (!log_offset) return std::unexpected(log_offset.error());
  auto log_length = read_field_u32(current, 68);
  if (!log_length) return std::unexpected(log_length.error());
  return VhdxLogLocation{*log_offset, *log_length};
}

// Accepts exactly one BAT and one metadata region. A higher count passes the first test but then
// fails in the loop, where a third entry can only be unknown or a duplicate.
ImageResult<VhdxRegions> parse_vhdx_region_table(VhdxBytes bytes, std::uint64_t backing_len) {
  if (auto ok = check_vhdx_signature_crc(bytes, "regi"); !ok) return std::unexpected(ok.error());
  auto count = read_field_u32(bytes, 8);
  if (!count) return std::unexpected(count.error());
  auto reserved = read_field_u32(bytes, 12);
  if (!reserved) return std::unexpected(reserved.error());
  // The upper limit keeps entries inside the table: 16 + 32 * 2047 = 65520 of 65536 bytes.
  if (*count < 1 || *count > VHDX_MAX_TABLE_ENTRIES || *reserved != 0)
    return std::unexpected(vhdx_malformed("invalid region table count/reserved field"));

  VhdxRegions regions;
  bool have_bat = false, have_metadata = false;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // A 16-byte header comes first, then 32-byte entries: GUID at 0, offset at 16, length at 24,
    // required flag at 28.
    const std::uint64_t at = 16 + 32 * i;
    auto offset = read_field_u64(bytes, at + 16);
    if (!offset) return std::unexpected(offset.error());
    auto length = read_field_u32(bytes, at + 24);
    if (!length) return std::unexpected(length.error());
    auto range = check_vhdx_range(*offset, *length, backing_len);
    if (!range) return std::unexpected(range.error());
    auto required = read_field_u32(bytes, at + 28);
    if (!required) return std::unexpected(required.error());
    // Only bit 0 may be set, so the stored flag is 0 or 1.
    if (*required >= 2) return std::unexpected(vhdx_malformed("invalid region flags"));
    auto guid = read_guid(bytes, at);
    if (!guid) return std::unexpected(guid.error());
    // Points at the flag of the region just recognised. It serves the duplicate test and
    // afterwards tells which fields to fill.
    bool* seen;
    if (*guid == VHDX_BAT_REGION_GUID) {
      seen = &have_bat;
    } else if (*guid == VHDX_METADATA_REGION_GUID) {
      seen = &have_metadata;
    } else {
      // Even an optional region may change how the disk is to be read.
      return std::unexpected(ImageError::unsupported("VHDX unknown region"));
    }
    if (*seen) return std::unexpected(vhdx_malformed("duplicate region GUID"));
    *seen = true;
    if (seen == &have_bat) {
      regions.bat_start = range->start;
      regions.bat_end = range->end;
      regions.bat_required = *required;
    } else {
      regions.metadata_start = range->start;
      regions.metadata_end = range->end;
      regions.metadata_required = *required;
    }
  }
  if (!have_bat) return std::unexpected(vhdx_malformed("missing BAT region"));
  if (!have_metadata) return std::unexpected(vhdx_malformed("missing metadata region"));
  // Ends are exclusive, so regions that merely touch are accepted.
  if (regions.bat_start < regions.metadata_end && regions.metadata_start < regions.bat_end)
    return std::unexpected(vhdx_malformed("BAT and metadata regions overlap"));
  return regions;
}

// Works in two passes: the first checks every table entry and files its range by item kind, the
// second reads the items. No item is read until the whole table has passed. The region must
// already satisfy the range rule, which makes it at least 1 MiB long and so large enough for the
// table.
ImageResult<VhdxMetadata> parse_vhdx_metadata(const zephrin::block::BlockSource& backing,
                                              std::uint64_t metadata_start,
                                              std::uint64_t metadata_end, kld::base::Sha256& digest,
                                              const zephrin::block::CancelHook* hook) {
  if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
  auto table_read = read_metadata(backing, metadata_start, VHDX_METADATA_TABLE_SIZE);
  if (!table_read) return std::unexpected(table_read.error());
  const std::vector<std::uint8_t>& table = *table_read;
  digest.update(table);

  static constexpr std::string_view kSignature = "metadata";
  auto reserved8 = read_field_u16(table, 8);
  if (!reserved8) return std::unexpected(reserved8.error());
  // The size test stands before the memcmp and the subspan, which both need those bytes.
  if (table.size() < 32 || std::memcmp(table.data(), kSignature.data(), kSignature.size()) != 0 ||
      *reserved8 != 0 || !all_zero(VhdxBytes(table).subspan(12, 20)))
    return std::unexpected(vhdx_malformed("invalid metadata table header"));
  auto count = read_field_u16(table, 10);
  if (!count) return std::unexpected(count.error());
  if (*count < 1 || *count > VHDX_MAX_TABLE_ENTRIES)
    return std::unexpected(vhdx_malformed("invalid metadata item count"));

  // Indexed by position in VHDX_METADATA_ITEMS, so the order of entries in the table does not
  // affect the reads that follow.
  std::array<std::optional<VhdxRange>, VHDX_METADATA_ITEMS.size()> slots;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    const std::uint64_t at = 32 + 32 * i;
    auto guid = read_guid(table, at);
    if (!guid) return std::unexpected(guid.error());
    // One past the last index stands for no match.
    std::size_t slot = VHDX_METADATA_ITEMS.size();
    for (std::size_t k = 0; k < VHDX_METADATA_ITEMS.size(); ++k)
      if (VHDX_METADATA_ITEMS[k].guid == *guid) slot = k;
    if (slot == VHDX_METADATA_ITEMS.size()) {
      if (*guid == VHDX_PARENT_LOCATOR_GUID)
        return std::unexpected(ImageError::unsupported("differencing VHDX parent locator"));
      return std::unexpected(ImageError::unsupported("VHDX unknown metadata item"));
    }
    auto offset = read_field_u32(table, at + 16);
    auto length = read_field_u32(table, at + 20);
    auto flags = read_field_u32(table, at + 24);
    auto reserved = read_field_u32(table, at + 28);
    if (!offset) return std::unexpected(offset.error());
    if (!length) return std::unexpected(length.error());
    if (!flags) return std::unexpected(flags.error());
    if (!reserved) return std::unexpected(reserved.error());
    const auto& kind = VHDX_METADATA_ITEMS[slot];
    // Item offsets count from the start of the region, and the table fills its first 64 KiB, so a
    // smaller offset would fall inside the table.
    if (*length != kind.length || *flags != kind.flags || *reserved != 0 ||
        *offset < VHDX_METADATA_TABLE_SIZE)
      return std::unexpected(vhdx_malformed("invalid metadata item length/flags/offset"));
    // The explicit type widens the 32-bit offset before the addition. In a region at 2097152, an
    // item at offset 65536 with length 8 covers 2162688 up to 2162696.
    auto start = checked_add<std::uint64_t>(metadata_start, *offset);
    if (!start) return std::unexpected(ImageError::integer_overflow());
    auto end = checked_add<std::uint64_t>(*start, *length);
    if (!end) return std::unexpected(ImageError::integer_overflow());
    const VhdxRange item{*start, *end};
    bool overlap = item.end > metadata_end;
    // Compares with the items accepted so far, so by the end each pair has been tested. A second
    // entry for the same bytes is reported as an overlap; only one placed elsewhere reaches the
    // duplicate test.
    for (const auto& filled : slots)
      if (filled && item.overlaps(*filled)) overlap = true;
    if (overlap) return std::unexpected(vhdx_malformed("metadata item overlap or outside region"));
    if (slots[slot]) return std::unexpected(vhdx_malformed("duplicate metadata item"));
    slots[slot] = item;
  }

  std::array<std::vector<std::uint8_t>, VHDX_METADATA_ITEMS.size()> items;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (auto ok = cancel_point(hook); !ok) return std::unexpected(ok.error());
    // Duplicates and unknown items were refused above, so passing this for each slot means every
    // required item is present exactly once.
    if (!slots[k]) return std::unexpected(vhdx_malformed("missing required metadata item"));
    auto bytes = read_metadata(backing, slots[k]->start, slots[k]->end - slots[k]->start);
    if (!bytes) return std::unexpected(bytes.error());
    // The absolute position is hashed along with the bytes, so moving an item changes the digest
    // even if its content stays the same.
    digest.update_u64_le(slots[k]->start);
    digest.update(*bytes);
    items[k] = std::move(*bytes);
  }

  // These indexes follow the order of VHDX_METADATA_ITEMS: 0 file parameters, 1 virtual size, 2
  // identifier, 3 logical and 4 physical sector size. Reordering that array means changing them
  // too.
  auto block_size = read_field_u32(items[0], 0);
  auto flags = read_field_u32(items[0], 4);
  auto virtual_size = read_field_u64(items[1], 0);
  auto logical = read_field_u32(items[3], 0);
  auto physical = read_field_u32(items[4], 0);
  if (!block_size) return std::unexpected(block_size.error());
  if (!flags) return std::unexpected(flags.error());
  if (!virtual_size) return std::unexpected(virtual_size.error());
  if (!logical) return std::unexpected(logical.error());
  if (!physical) return std::unexpected(physical.error());
  // Bit 1 is tested first so that a differencing disk gets its own message, even with higher bits
  // set. After both tests only 0 or 1 remains.
  if (*flags & 2u) return std::unexpected(ImageError::unsupported("differencing VHDX parent flag"));
  if (*flags >= 4u) return std::unexpected(ImageError::unsupported("VHDX file parameter flags"));

  VhdxMetadata out;
  out.disk_identifier = to_hex_lower(items[2]);
  out.block_size = *block_size;
  out.virtual_disk_size = *virtual_size;
  out.logical_sector_size = *logical;
  out.physical_sector_size = *physical;
  out.file_parameter_flags = *flags;
  return out;
}

}  // namespace zephrin::image
