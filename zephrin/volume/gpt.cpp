/*
 * Reads the primary and backup copies of a GPT, chooses one and converts its slots into partition
 * entries with byte offsets. A header is judged first, its entry array is read only if the header
 * passes, and the choice between the copies comes after both were tried. A malformed header
 * travels as a value inside the result, so the other copy can still be used, whereas a failed read
 * or an overflow is an error that ends the search. A bad array checksum refuses nothing: it
 * influences the choice and leaves the resulting entries marked as suspect.
 */
#include "zephrin/volume/gpt.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/crc.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"

namespace zephrin::volume {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;
using kld::base::fixed;

constexpr std::array<std::uint8_t, 8> SIGNATURE = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// The last header field read, the array CRC at offset 88, ends at byte 92.
constexpr std::uint32_t MIN_HEADER_SIZE = 92;
constexpr std::uint32_t MIN_ENTRY_SIZE = 128;
constexpr std::size_t NAME_OFFSET = 56;
constexpr std::size_t NAME_BYTES = 72;

}  // namespace

Uuid gpt_guid(std::span<const std::uint8_t, 16> raw) {
  Uuid u;
  // First group of four and the next two groups of two are little-endian.
  constexpr std::array<std::size_t, 16> order = {3, 2, 1,  0,  5,  4,  7,  6,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
  // order[i] is the raw position of output byte i: leading raw bytes 04 03 02 01 come out as 01 02
  // 03 04, while the last eight stay in place. Zeros stay zeros, so the nil test for unused slots
  // works on the result.
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = raw[order[i]];
  return u;
}

// The checks build on each other: the signature and size come before the checksum, and the
// checksum before the geometry, so a damaged header is reported as such and not by some odd field
// value. The first failure is the one returned.
std::variant<GptHeader, GptHeaderError> parse_gpt_header(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t lba,
                                                         std::uint32_t sector_size,
                                                         std::uint64_t sectors) {
  const auto magic = fixed<8>(bytes);
  if (!magic) return GptHeaderError::sector_too_short();
  if (!std::ranges::equal(SIGNATURE, magic->bytes<0, 8>())) {
    return GptHeaderError::missing_signature();
  }
  const auto sizes = fixed<16>(bytes);
  if (!sizes) return GptHeaderError::sector_too_short();
  GptHeader h;
  h.revision = sizes->le32<8>();
  h.header_size = sizes->le32<12>();
  if (h.header_size < MIN_HEADER_SIZE || h.header_size > sector_size) {
    return GptHeaderError::header_size(h.header_size);
  }
  // The size is at least the MIN_HEADER_SIZE bytes read below.
  const auto header = kld::base::sub(bytes, 0, h.header_size);
  const auto f = header ? fixed<MIN_HEADER_SIZE>(*header) : std::nullopt;
  if (!f) return GptHeaderError::sector_too_short();
  h.header_crc = f->le32<16>();
  std::vector<std::uint8_t> copy(header->begin(), header->end());
  // The stored checksum was computed with its own field set to zero, so bytes 16 to 19 are cleared
  // in a copy. It covers header_size bytes, which may be more than the 92 that are decoded.
  std::fill_n(copy.begin() + 16, 4, std::uint8_t{0});
  const std::uint32_t computed = kld::base::crc32(copy);
  if (computed != h.header_crc) return GptHeaderError::header_crc_mismatch(h.header_crc, computed);
  h.my_lba = f->le64<24>();
  h.alternate_lba = f->le64<32>();
  h.first_usable = f->le64<40>();
  h.last_usable = f->le64<48>();
  h.disk_guid = gpt_guid(f->bytes<56, 16>());
  h.array_lba = f->le64<72>();
  h.entry_count = f->le32<80>();
  h.entry_size = f->le32<84>();
  h.array_crc = f->le32<88>();
  // A header states its own position, so an intact one found at another LBA is refused.
  if (h.my_lba != lba) return GptHeaderError::lba_mismatch(h.my_lba, lba);
  // Widening first matters: two 32-bit factors always fit in 64 bits, but their product could wrap
  // in 32.
  const std::uint64_t array_bytes = std::uint64_t{h.entry_count} * h.entry_size;
  if (h.entry_size < MIN_ENTRY_SIZE || h.entry_count == 0 ||
      !kld::base::is_power_of_two(h.entry_size) || array_bytes > MAX_GPT_ARRAY_BYTES) {
    return GptHeaderError::entry_geometry(h.entry_count, h.entry_size);
  }
  if (h.first_usable == 0 || h.first_usable > h.last_usable) {
    return GptHeaderError::usable_range(h.first_usable, h.last_usable, sectors);
  }
  // Rounds up to whole sectors: 128 entries of 128 bytes fill 32 sectors of 512, and 130 entries
  // need 33. The end is exclusive, so an array may finish exactly at the end of the source.
  const std::uint64_t array_sectors = (array_bytes + sector_size - 1) / sector_size;
  const auto array_end = checked_add(h.array_lba, array_sectors);
  if (h.array_lba == 0 || !array_end || *array_end > sectors) {
    return GptHeaderError::array_outside(h.array_lba);
  }
  return h;
}

VolumeResult<std::variant<GptCopy, GptHeaderError>> read_gpt_partitions(
    const zephrin::block::BlockSource& source, std::uint64_t lba, std::uint32_t sector_size,
    std::uint64_t sectors) {
  using Out = std::variant<GptCopy, GptHeaderError>;
  // A position past the end is a refused header, not a read error, so the caller can go on with
  // the other copy.
  if (lba >= sectors) return Out{GptHeaderError::sector_too_short()};
  auto at = checked_mul(lba, std::uint64_t{sector_size});
  if (!at) return std::unexpected(VolumeError::integer_overflow());
  auto sector = zephrin::block::read_exact_at(source, *at, sector_size);
  if (!sector) return std::unexpected(VolumeError(sector.error()));
  auto parsed = parse_gpt_header(*sector, lba, sector_size, sectors);
  if (auto* refused = std::get_if<GptHeaderError>(&parsed)) return Out{*refused};

  GptCopy copy;
  copy.header = std::get<GptHeader>(parsed);
  const GptHeader& h = copy.header;
  // Held to 16 MiB by the header checks.
  const std::uint64_t array_bytes = std::uint64_t{h.entry_count} * h.entry_size;
  auto array_at = checked_mul(h.array_lba, std::uint64_t{sector_size});
  if (!array_at) return std::unexpected(VolumeError::integer_overflow());
  auto array = zephrin::block::read_exact_at(source, *array_at, array_bytes);
  if (!array) return std::unexpected(VolumeError(array.error()));
  // A mismatch is only recorded, and the entries are decoded all the same.
  copy.array_crc_ok = kld::base::crc32(*array) == h.array_crc;

  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    // The array was read whole, and each slot is at least the MIN_ENTRY_SIZE
    // bytes read here.
    const auto slot_bytes = kld::base::sub(*array, std::size_t{i} * h.entry_size, h.entry_size);
    const auto slot = slot_bytes ? fixed<MIN_ENTRY_SIZE>(*slot_bytes) : std::nullopt;
    if (!slot) {
      return std::unexpected(
          VolumeError(zephrin::block::BlockError::short_read(array_bytes, array->size())));
    }
    const Uuid type = gpt_guid(slot->bytes<0, 16>());
    // A nil type marks an unused slot. The index still counts it, so with slots 0 and 2 in use the
    // partitions are numbered 1 and 3.
    if (type.is_nil()) continue;
    GptEntry e;
    e.index = i + 1;
    e.type_guid = type;
    e.unique_guid = gpt_guid(slot->bytes<16, 16>());
    e.first_lba = slot->le64<32>();
    e.last_lba = slot->le64<40>();
    e.attributes = slot->le64<48>();
    // Up to the first 16-bit zero unit, at most 36 units.
    const auto name_field = slot->bytes<NAME_OFFSET, NAME_BYTES>();
    std::size_t units = 0;
    while (units < NAME_BYTES / 2 &&
           (name_field[2 * units] != 0 || name_field[2 * units + 1] != 0)) {
      ++units;
    }
    const auto name_bytes = name_field.first(2 * units);
    // The strict conversion decides whether the name is valid. The lossy one keeps something
    // readable, and the flag becomes a finding when the entries are converted.
    if (auto strict = kld::base::utf16le_to_utf8(name_bytes)) {
      e.name = std::move(*strict);
    } else {
      e.name = kld::base::utf16le_to_utf8_lossy(name_bytes);
      e.name_invalid = true;
    }
    copy.entries.push_back(std::move(e));
  }
  return Out{std::move(copy)};
}

VolumeResult<std::optional<GptResult>> read_gpt(const zephrin::block::BlockSource& source,
                                                std::uint32_t sector_size, std::uint64_t sectors,
                                                std::vector<VolumeWarning>& warnings) {
  using W = VolumeWarning;
  if (sectors < 2) return std::optional<GptResult>{};
  auto primary = read_gpt_partitions(source, 1, sector_size, sectors);
  if (!primary) return std::unexpected(primary.error());
  GptCopy* p = std::get_if<GptCopy>(&*primary);

  // Only a valid primary can tell where its backup lies; without one the last sector is tried.
  const std::uint64_t backup_lba = p ? p->header.alternate_lba : sectors - 1;
  // This value stands when no backup is read: its LBA is past the source, as in a truncated image,
  // or is 1, which would just read the primary again.
  std::variant<GptCopy, GptHeaderError> backup_v = GptHeaderError::sector_too_short();
  if (backup_lba < sectors && backup_lba != 1) {
    auto b = read_gpt_partitions(source, backup_lba, sector_size, sectors);
    if (!b) return std::unexpected(b.error());
    backup_v = std::move(*b);
  }
  GptCopy* b = std::get_if<GptCopy>(&backup_v);

  GptResult used;
  if (!p && !b) {
    const GptHeaderError& pe = std::get<GptHeaderError>(*primary);
    // Most sources without a GPT end here, so they get no GPT warnings. Any other fault means that
    // the signature was there, and both copies are then reported.
    if (pe.kind() == GptHeaderError::Kind::MissingSignature) return std::optional<GptResult>{};
    if (pe.kind() == GptHeaderError::Kind::HeaderCrcMismatch) {
      warnings.emplace_back(W::Kind::GptHeaderCrcMismatch);
    }
    warnings.push_back(W::primary_gpt_invalid(pe));
    warnings.push_back(W::backup_gpt_invalid(std::get<GptHeaderError>(backup_v)));
    return std::optional<GptResult>{};
  }
  if (!p) {
    const GptHeaderError& pe = std::get<GptHeaderError>(*primary);
    if (pe.kind() == GptHeaderError::Kind::HeaderCrcMismatch) {
      warnings.emplace_back(W::Kind::GptHeaderCrcMismatch);
    }
    warnings.push_back(W::primary_gpt_invalid(pe));
    warnings.emplace_back(W::Kind::BackupGptUsed);
    used = GptResult{std::move(*b), true};
  } else if (!b) {
    warnings.push_back(W::backup_gpt_invalid(std::get<GptHeaderError>(backup_v)));
    used = GptResult{std::move(*p), false};
  } else {
    const GptHeader& ph = p->header;
    const GptHeader& bh = b->header;
    // The header positions and array LBAs differ between the copies by design and are not
    // compared. A disagreement only warns and does not affect the choice.
    if (ph.disk_guid != bh.disk_guid || ph.first_usable != bh.first_usable ||
        ph.last_usable != bh.last_usable) {
      warnings.emplace_back(W::Kind::GptHeadersDisagree);
    }
    // The backup replaces a readable primary only when the primary's array fails its checksum and
    // the backup's passes. If both fail, the primary stays and the mismatch is reported below;
    // after a switch that later test passes, so the warning is not repeated.
    if (!p->array_crc_ok && b->array_crc_ok) {
      warnings.emplace_back(W::Kind::GptArrayCrcMismatch);
      warnings.emplace_back(W::Kind::BackupGptUsed);
      used = GptResult{std::move(*b), true};
    } else {
      used = GptResult{std::move(*p), false};
    }
  }
  if (!used.copy.array_crc_ok) warnings.emplace_back(W::Kind::GptArrayCrcMismatch);
  return std::optional<GptResult>{std::move(used)};
}

VolumeResult<std::vector<PartitionEntry>> gpt_partition_entries(
    const GptCopy& copy, std::uint32_t sector_size, std::vector<VolumeWarning>& warnings) {
  std::vector<PartitionEntry> out;
  out.reserve(copy.entries.size());
  for (const GptEntry& g : copy.entries) {
    // The last LBA is inclusive, so equal values mean one sector and only a smaller last one means
    // no length. Such an entry is reported and left out.
    if (g.last_lba < g.first_lba) {
      warnings.push_back(VolumeWarning::zero_length_partition(g.index));
      continue;
    }
    const std::uint64_t count = g.last_lba - g.first_lba + 1;
    auto offset = checked_mul(g.first_lba, std::uint64_t{sector_size});
    auto length = checked_mul(count, std::uint64_t{sector_size});
    // The count wraps to 0 only for a range from 0 to the largest 64-bit LBA. Unlike an inverted
    // range, an overflow in one entry fails the whole conversion.
    if (count == 0 || !offset || !length) return std::unexpected(VolumeError::integer_overflow());
    PartitionEntry e;
    if (!g.name.empty()) e.name = g.name;
    if (g.name_invalid) warnings.push_back(VolumeWarning::invalid_partition_name(g.index));
    e.first_lba = g.first_lba;
    e.last_lba = g.last_lba;
    e.offset = *offset;
    e.length = *length;
    e.index = g.index;
    const std::uint64_t a = g.attributes;
    // Keeps bits 0 to 2 and 60 to 63 of the attributes; the others are dropped.
    e.flags = ((a & 1) ? GPT_REQUIRED : 0) | ((a >> 1 & 1) ? GPT_NO_BLOCK_IO : 0) |
              ((a >> 2 & 1) ? GPT_LEGACY_BOOTABLE : 0) | ((a >> 60 & 1) ? GPT_READ_ONLY : 0) |
              ((a >> 61 & 1) ? GPT_SHADOW_COPY : 0) | ((a >> 62 & 1) ? GPT_HIDDEN : 0) |
              ((a >> 63 & 1) ? GPT_NO_DRIVE_LETTER : 0);
    e.partition_type = PartitionType::gpt(g.type_guid);
    e.unique_guid = g.unique_guid;
    // Set before the bounds check, which may still turn it into OutOfBounds but never back to
    // Normal.
    if (!copy.array_crc_ok) e.state = PartitionState::Suspect;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zephrin::volume
