/*
 * Decides whether a volume starts at a given offset by parsing boot sectors, pairing primary with
 * backup and then opening the file system. evaluate_partition_candidate drives the work:
 * read_boot_region and check_boot_sector yield a BootRecord, and backup_boot_distances says where
 * its twin may lie. If the start holds no valid boot region, the backup's bytes become an
 * in-memory patch. apply_view_repairs then builds the view, and verify_view_filesystem opens it
 * through a reader with a time and read budget. A claim is made only after that verification
 * succeeds and the full length is readable.
 */
#include "engine/sources/partition_evaluation.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/digest.h"
#include "engine/sources/lost_partition_quota.h"
#include "zephrin/block/patched.h"
#include "zephrin/block/read.h"
#include "zephrin/block/slice.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/fat/directory.h"
#include "zephrin/fat/volume.h"
#include "zephrin/ntfs/boot.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;
using zephrin::fat::FatType;

using kld::base::fixed;

// The length of name sets how many bytes are compared, so it must not exceed the eight bytes of
// the field. Padding spaces count.
bool oem_is(const kld::base::Fixed<512>& s, std::string_view name) {
  const auto oem = s.bytes<3, 8>();
  return std::equal(name.begin(), name.end(), oem.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::optional<std::vector<std::uint8_t>> read_inside(const zephrin::block::BlockSource& r,
                                                     std::uint64_t offset, std::uint64_t n) {
  // Subtracting instead of adding keeps the check free of overflow. With a length of 1000, offset
  // 900 leaves 100, so n = 200 is refused.
  if (offset > r.len() || n > r.len() - offset) return std::nullopt;
  auto bytes = zephrin::block::read_vec_at(r, offset, n);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string serial_text(const BootRecord& r) {
  if (r.kind == BootKind::Ntfs) return fmt::format("{:016x}", r.serial);
  return fmt::format("{:08x}", static_cast<std::uint32_t>(r.serial));
}

// Parsing the boot sector proves little, so the root directory's MFT record must also be readable,
// in use and marked as a directory.
bool verify_ntfs(const SharedSource& view) {
  auto volume = zephrin::ntfs::open_ntfs_volume(view);
  if (!volume) return false;
  auto root =
      zephrin::ntfs::read_mft_record((*volume)->mft_reader, zephrin::ntfs::ROOT_DIRECTORY_RECORD);
  return root && root->in_use() && root->is_directory();
}

bool verify_exfat(const SharedSource& view, const BootRecord& r) {
  const std::uint64_t bps = r.bytes_per_sector;
  if (r.fat_size * bps > MAX_VERIFY_FAT_BYTES) return false;
  // Bit 0 of the exFAT volume flags selects the second FAT, which counts only if the volume has
  // two. It follows the first directly, hence fat_offset + fat_size, both in sectors.
  const bool second = r.fat_count == 2 && (r.volume_flags & 1) != 0;
  const std::uint64_t fat_sector = second ? r.fat_offset + r.fat_size : r.fat_offset;
  if (fat_sector > UINT64_MAX / bps) return false;
  auto head = read_inside(*view, fat_sector * bps, 4);
  const auto entry = head ? fixed<4>(*head) : std::nullopt;
  // The first FAT entry of an exFAT volume holds this fixed value, so a wrong FAT position is
  // caught before the volume is opened.
  if (!entry || entry->le32<0>() != 0xFFFFFFF8u) return false;
  auto volume = zephrin::exfat::open_exfat_volume(view);
  return volume && (*volume)->bitmap.has_value() &&
         (*volume)->boot_checksum == zephrin::exfat::BootChecksumState::Match;
}

bool verify_fat(const SharedSource& view, const BootRecord& r) {
  if (r.fat_size > MAX_VERIFY_FAT_BYTES || r.fat_count == 0) return false;
  const std::uint64_t clusters = r.cluster_count;
  std::uint64_t bits = 0;
  // Bits the FAT needs for its clusters plus the two reserved entries at its front. FAT12 with 100
  // clusters needs 12 * 102 = 1224 bits, or 153 bytes; the FAT32 form is the same sum written out.
  switch (r.fat_type) {
    case FatType::Fat12:
      bits = 12 * (clusters + 2);
      break;
    case FatType::Fat16:
      bits = 16 * (clusters + 2);
      break;
    case FatType::Fat32:
      bits = 32 * clusters + 64;
      break;
  }
  if (r.fat_size * 8 < bits) return false;
  std::uint64_t fat_number = 0;
  // On FAT32, bit 7 of the flags turns mirroring off and the low four bits name the active FAT.
  // Otherwise FAT 0 is checked.
  if (r.fat_type == FatType::Fat32 && (r.ext_flags & 0x80) != 0) {
    fat_number = r.ext_flags & 0x0F;
    if (fat_number >= r.fat_count) return false;
  }
  auto bytes = read_inside(*view, r.fat_offset + fat_number * r.fat_size, 8);
  const auto head = bytes ? fixed<8>(*bytes) : std::nullopt;
  if (!head) return false;
  // FAT[0] carries the media descriptor, FAT[1] an end-of-chain mark.
  const std::uint32_t media = r.media;
  switch (r.fat_type) {
    case FatType::Fat12:
      // Two 12-bit entries fill the first three bytes. Media 0xF8 gives F8 FF FF on disk, which
      // reads as 0xFFFFF8.
      if ((head->le32<0>() & 0xFFFFFFu) != (media | 0xFFFF00u)) return false;
      break;
    case FatType::Fat16:
      // The top two bits of FAT[1] are volume state flags, so they are masked off before the
      // end-of-chain test.
      if (head->le16<0>() != (0xFF00u | media) || (head->le16<2>() & 0x3FFF) < 0x3FF8) return false;
      break;
    case FatType::Fat32:
      // The top four bits of a FAT32 entry are reserved. In FAT[1] the mask also drops the two
      // state flags below them and the low three bits, which may vary in an end-of-chain mark.
      if ((head->le32<0>() & 0x0FFFFFFFu) != (0x0FFFFF00u | media) ||
          (head->le32<4>() & 0x03FFFFF8u) != 0x03FFFFF8u)
        return false;
      break;
  }
  // The costlier open comes after the cheap FAT checks, and the root directory must be readable
  // too.
  auto volume = zephrin::fat::open_fat_volume(view);
  return volume && zephrin::fat::read_fat_root_dir(**volume).has_value();
}

}  // namespace

std::string_view partition_relation_text(PartitionRelation r) {
  switch (r) {
    case PartitionRelation::Listed:
      return "listed";
    case PartitionRelation::BackupTableOnly:
      return "backup_table_only";
    case PartitionRelation::Unlisted:
      return "unlisted";
    case PartitionRelation::Nested:
      return "nested";
    case PartitionRelation::Overlapping:
      return "overlapping";
  }
  return "unlisted";
}

// A fresh result of evaluate_partition_candidate is not in conflict by this test, because the
// fields read here still say unlisted and free of overlaps. Its repair_conflict is a separate
// matter and is not consulted.
bool candidate_in_conflict(const PartitionCandidate& c) {
  return c.nested || c.table_conflict || !c.overlaps.empty() ||
         c.relation == PartitionRelation::Overlapping;
}

FileSystemKind boot_record_filesystem(const BootRecord& r) {
  switch (r.kind) {
    case BootKind::Ntfs:
      return FileSystemKind::Ntfs;
    case BootKind::ExFat:
      return FileSystemKind::ExFat;
    case BootKind::Fat:
      return zephrin::fat::filesystem_kind(r.fat_type);
  }
  return FileSystemKind::Unknown;
}

std::uint64_t boot_region_length(const BootRecord& r) {
  return r.kind == BootKind::ExFat ? 12 * std::uint64_t{r.bytes_per_sector} : r.bytes_per_sector;
}

BlockGeometryRecord geometry_record(const zephrin::block::BlockGeometry& g) {
  BlockGeometryRecord out;
  out.logical_sector_size = g.logical_sector_size;
  out.physical_sector_size = g.physical_sector_size;
  // A zero alignment, or one too large for 32 bits, leaves the record's default in place instead
  // of a truncated number.
  if (g.alignment != 0 && g.alignment <= UINT32_MAX)
    out.alignment = static_cast<std::uint32_t>(g.alignment);
  return out;
}

// Turns one sector into a BootRecord, or nothing if signature, jump, sector size or the parser
// rejects it. Fields that the kind does not use keep their defaults, so two records can be
// compared with == as a whole.
std::optional<BootRecord> check_boot_sector(std::span<const std::uint8_t> s,
                                            std::uint32_t expected_sector_size) {
  const auto sector = fixed<512>(s);
  if (!sector || sector->u8<510>() != 0x55 || sector->u8<511>() != 0xAA) return std::nullopt;
  const std::uint8_t jump = sector->u8<0>();
  // Accepts a near jump (E9), or a short jump (EB) with a NOP (90) as the third byte.
  if (!(jump == 0xE9 || (jump == 0xEB && sector->u8<2>() == 0x90))) return std::nullopt;
  // The sector size field decides step 3 anyway; asking it first spares the
  // parsers the decoys of random data.
  const bool exfat = oem_is(*sector, "EXFAT   ");
  std::optional<std::uint64_t> declared = zephrin::exfat::exfat_declared_sector_size(s);
  if (!exfat) declared = zephrin::fat::fat_declared_sector_size(s);
  // An empty declared size also differs from the expected one, so it is refused here.
  if (declared != expected_sector_size) return std::nullopt;
  BootRecord r;
  if (exfat) {
    auto b = zephrin::exfat::parse_exfat_boot_sector(s);
    if (!b) return std::nullopt;
    r.kind = BootKind::ExFat;
    r.bytes_per_sector = b->bytes_per_sector;
    r.total_sectors = b->volume_length;
    r.fat_offset = b->fat_offset;
    r.fat_size = b->fat_length;
    r.fat_count = b->fat_count;
    r.volume_flags = b->volume_flags;
    r.serial = b->volume_serial;
  } else if (oem_is(*sector, "NTFS    ")) {
    auto b = zephrin::ntfs::parse_ntfs_boot_sector(s);
    if (!b) return std::nullopt;
    r.kind = BootKind::Ntfs;
    r.bytes_per_sector = b->bytes_per_sector;
    r.total_sectors = b->total_sectors;
    r.serial = b->serial;
  } else {
    auto b = zephrin::fat::parse_fat_boot_sector(s);
    if (!b) return std::nullopt;
    r.kind = BootKind::Fat;
    r.bytes_per_sector = b->bytes_per_sector;
    r.total_sectors = b->total_sectors;
    r.fat_type = b->fat_type;
    r.reserved_sectors = b->reserved_sectors;
    r.fat_offset = b->fat_offset;
    r.fat_size = b->fat_size;
    r.fat_count = b->fat_count;
    r.media = b->media_descriptor;
    r.ext_flags = b->ext_flags;
    r.cluster_count = b->cluster_count;
    r.serial = b->volume_serial;
    if (b->backup_boot_sector) r.backup_boot_sector = *b->backup_boot_sector;
  }
  if (r.bytes_per_sector != expected_sector_size) return std::nullopt;
  // Callers rely on this bound: total_sectors * bytes_per_sector cannot overflow for a record
  // returned from here.
  if (r.total_sectors < 2 || r.total_sectors > UINT64_MAX / r.bytes_per_sector) return std::nullopt;
  return r;
}

std::optional<BootRegion> read_boot_region(const zephrin::block::BlockSource& reader,
                                           std::uint64_t offset) {
  const std::uint64_t ls = reader.geometry().logical_sector_size;
  auto sector = read_inside(reader, offset, ls);
  if (!sector) return std::nullopt;
  auto record = check_boot_sector(*sector, static_cast<std::uint32_t>(ls));
  if (!record) return std::nullopt;
  if (record->kind != BootKind::ExFat) return BootRegion{*record, std::move(*sector)};
  // For exFAT one good sector is not enough: the twelve-sector region is read again from the same
  // offset and its checksum must hold. With 512-byte sectors that is 6144 bytes.
  auto region = read_inside(reader, offset, 12 * std::uint64_t{record->bytes_per_sector});
  if (!region || !zephrin::exfat::exfat_boot_region_checksum_ok(*region, record->bytes_per_sector))
    return std::nullopt;
  return BootRegion{*record, std::move(*region)};
}

// Distances in bytes from the volume's start to where its backup boot region may lie, in the order
// they are tried. An empty list means no backup is looked for.
std::vector<std::uint64_t> backup_boot_distances(const BootRecord& r) {
  const std::uint64_t bps = r.bytes_per_sector;
  switch (r.kind) {
    case BootKind::Ntfs: {
      if (r.total_sectors > UINT64_MAX / bps) return {};
      const std::uint64_t volume = r.total_sectors * bps;
      // The NTFS backup may sit just after the declared sectors or in the last of them. For 2048
      // sectors of 512 bytes the distances are 1048576 and 1048064.
      return {volume, volume >= bps ? volume - bps : 0};
    }
    case BootKind::ExFat:
      return {12 * bps};
    case BootKind::Fat:
      // Only the customary FAT32 backup in sector 6 is used, and it must lie inside the reserved
      // area. With 512-byte sectors the distance is 3072.
      if (r.fat_type == FatType::Fat32 && r.backup_boot_sector == 6 && r.reserved_sectors > 6)
        return {6 * bps};
      return {};
  }
  return {};
}

// The caller names both the supposed start and the place where a boot region was seen. Equal
// offsets mean the primary was found; otherwise boot_offset must be a backup of a volume at start.
// Nothing is returned if the two do not fit together.
std::optional<PartitionEvaluation> evaluate_partition_candidate(
    const SharedSource& reader, std::uint64_t start, std::uint64_t boot_offset,
    std::optional<std::uint64_t> listed_length, const ScanControlPtr& control) {
  auto found = read_boot_region(*reader, boot_offset);
  if (!found) return std::nullopt;
  const BootRecord& record = found->record;
  const std::uint64_t bps = record.bytes_per_sector;
  const std::uint64_t region_len = boot_region_length(record);
  if (start % bps != 0 || boot_offset < start) return std::nullopt;
  const std::uint64_t volume = record.total_sectors * bps;  // checked by check_boot_sector
  const std::uint64_t d = boot_offset - start;

  bool primary_valid = false;
  bool conflict = false;
  std::optional<BootRegion> backup;
  std::optional<std::uint64_t> backup_at;
  if (d == 0) {
    primary_valid = true;
    for (const std::uint64_t b : backup_boot_distances(record)) {
      if (b == 0 || start > UINT64_MAX - b) continue;
      // The records must agree in full; a boot region with other values is passed over and the
      // next distance is tried.
      if (auto r = read_boot_region(*reader, start + b); r && r->record == record) {
        backup = std::move(r);
        backup_at = start + b;
        break;
      }
    }
  } else {
    const auto distances = backup_boot_distances(record);
    // A boot region at a distance its own record does not allow cannot be the backup of a volume
    // at this start.
    if (std::find(distances.begin(), distances.end(), d) == distances.end()) return std::nullopt;
    backup = *found;
    backup_at = boot_offset;
    if (auto p = read_boot_region(*reader, start)) {
      // A valid but different boot region at the start may belong to another volume, so it counts
      // as a conflict and is not patched over.
      primary_valid = p->record == record;
      conflict = !primary_valid;
    } else if (auto s = read_inside(*reader, start, bps)) {
      // Reached when the full region at the start fails, as with an exFAT checksum error. If the
      // first sector still parses, equal values leave the repair open and different values are a
      // conflict.
      if (auto other = check_boot_sector(*s, static_cast<std::uint32_t>(bps)))
        conflict = !(*other == record);
    }
  }

  std::uint64_t length = volume;
  // The NTFS sector count leaves out the backup sector behind the volume, so one sector is added
  // if the backup was found there, or if none was found and the listed length is exactly one
  // sector more. For 2047 sectors of 512 bytes, 1048064 grows to 1048576.
  if (record.kind == BootKind::Ntfs && volume <= UINT64_MAX - bps) {
    const bool backup_after =
        backup_at && start <= UINT64_MAX - volume && *backup_at == start + volume;
    if (backup_after || (!backup_at && listed_length && *listed_length == volume + bps))
      length = volume + bps;
  }
  if (start > UINT64_MAX - length) return std::nullopt;
  const std::uint64_t end = start + length;
  const std::uint64_t available = reader->len() > start ? reader->len() - start : 0;
  // Cuts the length at the end of the image and rounds down to whole sectors. With 1000000 bytes
  // available and 512-byte sectors, 1953 sectors or 999936 bytes remain.
  const std::uint64_t readable = std::min(length, available) / bps * bps;
  if (readable < 2 * bps) return std::nullopt;

  const bool use_primary = primary_valid;
  const std::uint64_t used_offset = use_primary ? start : boot_offset;
  // The region used: the primary's bytes when it is valid, else the one found.
  std::optional<std::vector<std::uint8_t>> primary_bytes = read_inside(*reader, start, region_len);
  // The bytes at the start are needed even when they are no valid boot region, because the claim
  // records their digest. If they cannot be read, the evaluation ends.
  if (!primary_bytes) return std::nullopt;
  const Digest32 primary_digest = kld::base::sha256(*primary_bytes);
  const Digest32 boot_digest = use_primary ? primary_digest : kld::base::sha256(found->bytes);

  std::optional<std::vector<std::uint8_t>> patch;
  // The backup stands in for the primary only if the start holds no conflicting record and the
  // backup region ends within the volume.
  if (!primary_valid && !conflict && boot_offset != start &&
      boot_offset <= UINT64_MAX - region_len && boot_offset + region_len <= end)
    patch = found->bytes;

  bool backup_counts = false;
  // The first comparison keeps the sum in the second from overflowing.
  if (backup_at && *backup_at <= UINT64_MAX - region_len && *backup_at + region_len <= end)
    backup_counts = true;

  PartitionEvaluation out;
  PartitionCandidate& c = out.candidate;
  if (!conflict && (primary_valid || patch)) {
    auto nested =
        new_bounded_partition_reader(reader, VERIFY_TIME_LIMIT, VERIFY_READ_BUDGET, control);
    auto view = apply_view_repairs(nested, start, readable, patch);
    // The quota is asked after the verification reads. If it stopped them, the result does not
    // count as verified, even if the open succeeded.
    c.engine_verified =
        verify_view_filesystem(view, record) && !nested->quota()->stop_reason().has_value();
    // A volume cut short by the end of the image can be verified but gets no claim, so can_open
    // stays false.
    if (c.engine_verified && readable == length) {
      ViewClaim claim;
      claim.start = start;
      claim.length = length;
      claim.parent_length = reader->len();
      claim.geometry = geometry_record(reader->geometry());
      claim.filesystem = boot_record_filesystem(record);
      claim.boot_offset = used_offset;
      claim.primary_digest = primary_digest;
      claim.boot_digest = boot_digest;
      if (backup_counts) {
        claim.backup_offset = backup_at;
        claim.backup_digest = kld::base::sha256(backup->bytes);
      }
      claim.repair_revision = 1;
      claim.patch_bytes = patch ? static_cast<std::uint32_t>(patch->size()) : 0;
      // A claim that fails validation is dropped, which also leaves can_open false.
      if (validate_view_claim(claim)) c.claim = claim;
    }
  }
  if (backup_counts) c.backup_offset = backup_at;
  c.serial = serial_text(record);
  c.start = start;
  c.length = length;
  c.readable_length = readable;
  c.boot_digest = boot_digest;
  c.primary_valid = primary_valid;
  c.backup_valid = backup_counts;
  c.repair_conflict = conflict;
  c.can_open = c.claim.has_value();
  c.relation = PartitionRelation::Unlisted;
  c.filesystem = boot_record_filesystem(record);
  // Moved only now because the claim reads the patch size above. The patch is handed out even if
  // verification failed, so its presence does not mean the volume can be opened.
  out.patch = std::move(patch);
  return out;
}

// Takes the result of apply_view_repairs as it is, so a view that could not be built simply counts
// as not verified.
bool verify_view_filesystem(const std::expected<SharedSource, std::string>& view,
                            const BootRecord& record) {
  if (!view) return false;
  switch (record.kind) {
    case BootKind::Ntfs:
      return verify_ntfs(*view);
    case BootKind::ExFat:
      return verify_exfat(*view, record);
    case BootKind::Fat:
      return verify_fat(*view, record);
  }
  return false;
}

std::expected<SharedSource, std::string> apply_view_repairs(
    const SharedSource& parent, std::uint64_t start, std::uint64_t length,
    const std::optional<std::vector<std::uint8_t>>& patch) {
  if (start > UINT64_MAX - length)
    return std::unexpected(zephrin::block::BlockError::integer_overflow().message());
  auto slice = zephrin::block::new_slice_source(parent, start, length);
  if (!slice) return std::unexpected(slice.error().message());
  if (!patch) return SharedSource(std::move(*slice));
  if (patch->size() > MAX_VIEW_PATCH_BYTES)
    return std::unexpected(std::string(REPAIR_EXCEEDS_LIMIT));
  // Offset 0 is relative to the slice, so the patch covers the volume's first bytes wherever the
  // volume lies in the parent.
  std::vector<zephrin::block::Patch> patches{zephrin::block::Patch{*patch, 0}};
  auto patched =
      zephrin::block::new_patched_source(SharedSource(std::move(*slice)), std::move(patches));
  if (!patched) return std::unexpected(patched.error().message());
  return SharedSource(std::move(*patched));
}

}  // namespace kld::engine
