#include "zephrin/fat/boot.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/endian.h"
#include "zephrin/fs/disk_text.h"

namespace zephrin::fat {

using kld::base::le16;
using kld::base::le32;

std::string_view to_string(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return "FAT12";
    case FatType::Fat16:
      return "FAT16";
    case FatType::Fat32:
      return "FAT32";
  }
  return "FAT12";
}

zephrin::fs::FileSystemKind filesystem_kind(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return zephrin::fs::FileSystemKind::Fat12;
    case FatType::Fat16:
      return zephrin::fs::FileSystemKind::Fat16;
    case FatType::Fat32:
      return zephrin::fs::FileSystemKind::Fat32;
  }
  return zephrin::fs::FileSystemKind::Fat12;
}

std::uint64_t FatBootSector::volume_size() const {
  return kld::base::checked_mul<std::uint64_t>(bytes_per_sector, total_sectors)
      .value_or(UINT64_MAX);
}

namespace {

FatError invalid(std::string reason) { return FatError::invalid_boot_sector(std::move(reason)); }
FatError truncated() { return invalid("truncated"); }

std::string trim_trailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// A label field of the extended BPB; the 512-byte check has passed by then.
std::string label_at(std::span<const std::uint8_t> b, std::size_t offset, std::size_t width) {
  return trim_trailing(zephrin::fs::printable_ascii(b.subspan(offset, width)));
}

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

FatResult<FatBootSector> parse_fat_boot_sector(std::span<const std::uint8_t> b) {
  // Each length test sits where its field is read, so a short buffer fails
  // at the first field it lacks.
  FatBootSector s;
  if (b.size() < 3) return std::unexpected(truncated());
  if (!(b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90)))
    return std::unexpected(invalid("no x86 jump instruction"));
  if (b.size() < 11) return std::unexpected(truncated());
  s.oem_name = zephrin::fs::printable_ascii(b.subspan(3, 8));
  if (b.size() < 13) return std::unexpected(truncated());
  s.bytes_per_sector = *le16(b, 11);
  if (!power_of_two(s.bytes_per_sector) || s.bytes_per_sector < 512 || s.bytes_per_sector > 4096)
    return std::unexpected(
        invalid(fmt::format("bytes per sector {} unsupported", s.bytes_per_sector)));
  if (b.size() == 13) return std::unexpected(truncated());
  s.sectors_per_cluster = b[13];
  if (!power_of_two(s.sectors_per_cluster))
    return std::unexpected(
        invalid(fmt::format("sectors per cluster {} invalid", s.sectors_per_cluster)));
  if (b.size() < 16) return std::unexpected(truncated());
  s.reserved_sectors = *le16(b, 14);
  if (s.reserved_sectors == 0) return std::unexpected(invalid("reserved sector count is zero"));
  if (b.size() == 16) return std::unexpected(truncated());
  s.fat_count = b[16];
  if (s.fat_count != 1 && s.fat_count != 2)
    return std::unexpected(invalid(fmt::format("FAT count {} invalid", s.fat_count)));
  if (b.size() < 22) return std::unexpected(truncated());
  s.root_entries = *le16(b, 17);
  s.media_descriptor = b[21];
  if (s.media_descriptor != 0xF0 && s.media_descriptor < 0xF8)
    return std::unexpected(
        invalid(fmt::format("media descriptor {:#04x} invalid", s.media_descriptor)));
  if (b.size() < 36) return std::unexpected(truncated());
  const std::uint16_t total16 = *le16(b, 19);
  s.total_sectors = total16 != 0 ? total16 : *le32(b, 32);
  s.hidden_sectors = *le32(b, 28);
  if (s.total_sectors == 0) return std::unexpected(invalid("total sectors is zero"));
  const std::uint16_t fat16_sectors = *le16(b, 22);
  const bool fat32_layout = fat16_sectors == 0;
  if (fat32_layout) {
    if (b.size() < 40) return std::unexpected(truncated());
    s.sectors_per_fat = *le32(b, 36);
    if (s.sectors_per_fat == 0) return std::unexpected(invalid("sectors per FAT is zero"));
  } else {
    s.sectors_per_fat = fat16_sectors;
  }
  if (b.size() < 512 || b[510] != 0x55 || b[511] != 0xAA)
    return std::unexpected(invalid("missing 55 AA signature"));

  // Field widths keep these 64-bit sums and products far from overflow.
  const std::uint64_t root_bytes = std::uint64_t{s.root_entries} * 32;
  const std::uint64_t root_sectors = (root_bytes + s.bytes_per_sector - 1) / s.bytes_per_sector;
  const std::uint64_t first_data_sector =
      s.reserved_sectors + std::uint64_t{s.fat_count} * s.sectors_per_fat + root_sectors;
  if (first_data_sector >= s.total_sectors)
    return std::unexpected(invalid("data region starts beyond the volume"));
  s.cluster_count =
      static_cast<std::uint32_t>((s.total_sectors - first_data_sector) / s.sectors_per_cluster);

  if (!fat32_layout) {
    s.fat_type = s.cluster_count < 4085 ? FatType::Fat12 : FatType::Fat16;
    if (s.cluster_count > 65524)
      return std::unexpected(invalid("cluster count implies FAT32 but the BPB has a FAT16 layout"));
    if (s.root_entries == 0)
      return std::unexpected(invalid("FAT12/16 volume without root directory entries"));
    s.volume_serial = *le32(b, 39);
    s.volume_label = label_at(b, 43, 11);
    s.fs_type_label = label_at(b, 54, 8);
  } else {
    s.fat_type = FatType::Fat32;
    s.root_cluster = *le32(b, 44);
    if (s.root_cluster < 2 || s.root_cluster - 2 >= s.cluster_count)
      return std::unexpected(
          invalid(fmt::format("root cluster {} outside the volume", s.root_cluster)));
    s.ext_flags = *le16(b, 40);
    s.fsinfo_sector = *le16(b, 48);
    s.volume_serial = *le32(b, 67);
    s.volume_label = label_at(b, 71, 11);
    s.fs_type_label = label_at(b, 82, 8);
  }

  s.cluster_size = std::uint32_t{s.sectors_per_cluster} * s.bytes_per_sector;
  s.fat_offset = std::uint64_t{s.reserved_sectors} * s.bytes_per_sector;
  s.fat_size = std::uint64_t{s.sectors_per_fat} * s.bytes_per_sector;
  s.root_dir_offset =
      (s.reserved_sectors + std::uint64_t{s.fat_count} * s.sectors_per_fat) * s.bytes_per_sector;
  s.root_dir_size = root_bytes;
  s.data_offset = first_data_sector * s.bytes_per_sector;
  return s;
}

}  // namespace zephrin::fat
