#include "zephrin/fat/boot.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/fs/disk_text.h"

namespace zephrin::fat {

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
  return kld::base::saturating_mul<std::uint64_t>(bytes_per_sector, total_sectors);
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

// A label field of the extended BPB.
std::string label(std::span<const std::uint8_t> field) {
  return trim_trailing(zephrin::fs::printable_ascii(field));
}

}  // namespace

std::optional<std::uint16_t> fat_declared_sector_size(std::span<const std::uint8_t> bytes) {
  const auto head = kld::base::fixed<13>(bytes);
  if (!head) return std::nullopt;
  return head->le16<11>();
}

FatResult<FatBootSector> parse_fat_boot_sector(std::span<const std::uint8_t> b) {
  // Each length test sits where its field is read, so a short buffer fails
  // at the first field it lacks.
  using kld::base::fixed;
  FatBootSector s;
  const auto jump = fixed<3>(b);
  if (!jump) return std::unexpected(truncated());
  if (!(jump->u8<0>() == 0xE9 || (jump->u8<0>() == 0xEB && jump->u8<2>() == 0x90)))
    return std::unexpected(invalid("no x86 jump instruction"));
  const auto oem = fixed<11>(b);
  if (!oem) return std::unexpected(truncated());
  s.oem_name = zephrin::fs::printable_ascii(oem->bytes<3, 8>());
  const auto sector_size = fixed<13>(b);
  if (!sector_size) return std::unexpected(truncated());
  s.bytes_per_sector = sector_size->le16<11>();
  if (!kld::base::is_power_of_two(s.bytes_per_sector) || s.bytes_per_sector < 512 ||
      s.bytes_per_sector > 4096)
    return std::unexpected(
        invalid(fmt::format("bytes per sector {} unsupported", s.bytes_per_sector)));
  const auto cluster = fixed<14>(b);
  if (!cluster) return std::unexpected(truncated());
  s.sectors_per_cluster = cluster->u8<13>();
  if (!kld::base::is_power_of_two(s.sectors_per_cluster))
    return std::unexpected(
        invalid(fmt::format("sectors per cluster {} invalid", s.sectors_per_cluster)));
  const auto reserved = fixed<16>(b);
  if (!reserved) return std::unexpected(truncated());
  s.reserved_sectors = reserved->le16<14>();
  if (s.reserved_sectors == 0) return std::unexpected(invalid("reserved sector count is zero"));
  const auto fats = fixed<17>(b);
  if (!fats) return std::unexpected(truncated());
  s.fat_count = fats->u8<16>();
  if (s.fat_count != 1 && s.fat_count != 2)
    return std::unexpected(invalid(fmt::format("FAT count {} invalid", s.fat_count)));
  const auto media = fixed<22>(b);
  if (!media) return std::unexpected(truncated());
  s.root_entries = media->le16<17>();
  s.media_descriptor = media->u8<21>();
  if (s.media_descriptor != 0xF0 && s.media_descriptor < 0xF8)
    return std::unexpected(
        invalid(fmt::format("media descriptor {:#04x} invalid", s.media_descriptor)));
  const auto sizes = fixed<36>(b);
  if (!sizes) return std::unexpected(truncated());
  const std::uint16_t total16 = sizes->le16<19>();
  s.total_sectors = total16 != 0 ? total16 : sizes->le32<32>();
  s.hidden_sectors = sizes->le32<28>();
  if (s.total_sectors == 0) return std::unexpected(invalid("total sectors is zero"));
  const std::uint16_t fat16_sectors = sizes->le16<22>();
  const bool fat32_layout = fat16_sectors == 0;
  if (fat32_layout) {
    const auto fat32_size = fixed<40>(b);
    if (!fat32_size) return std::unexpected(truncated());
    s.sectors_per_fat = fat32_size->le32<36>();
    if (s.sectors_per_fat == 0) return std::unexpected(invalid("sectors per FAT is zero"));
  } else {
    s.sectors_per_fat = fat16_sectors;
  }
  const auto sector = fixed<512>(b);
  if (!sector || sector->u8<510>() != 0x55 || sector->u8<511>() != 0xAA)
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
    s.volume_serial = sector->le32<39>();
    s.volume_label = label(sector->bytes<43, 11>());
    s.fs_type_label = label(sector->bytes<54, 8>());
  } else {
    s.fat_type = FatType::Fat32;
    s.root_cluster = sector->le32<44>();
    if (s.root_cluster < 2 || s.root_cluster - 2 >= s.cluster_count)
      return std::unexpected(
          invalid(fmt::format("root cluster {} outside the volume", s.root_cluster)));
    s.ext_flags = sector->le16<40>();
    s.fsinfo_sector = sector->le16<48>();
    s.backup_boot_sector = sector->le16<50>();
    s.volume_serial = sector->le32<67>();
    s.volume_label = label(sector->bytes<71, 11>());
    s.fs_type_label = label(sector->bytes<82, 8>());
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
