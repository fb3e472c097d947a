// The FAT boot sector (BIOS parameter block): its checks, its decoded fields
// and the layout derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephrin/fat/fat_error.h"
#include "zephrin/fs/object_id.h"

namespace zephrin::fat {

enum class FatType : std::uint8_t { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

// "FAT12", "FAT16", "FAT32".
std::string_view to_string(FatType type);

// The candidate's file-system kind: the FAT type plus one.
zephrin::fs::FileSystemKind filesystem_kind(FatType type);

struct FatBootSector {
  std::string oem_name;
  std::string volume_label;
  std::string fs_type_label;
  std::uint64_t total_sectors = 0;
  std::uint64_t fat_offset = 0;
  std::uint64_t fat_size = 0;  // one FAT copy, bytes
  std::uint64_t root_dir_offset = 0;
  std::uint64_t root_dir_size = 0;
  std::uint64_t data_offset = 0;  // byte offset of cluster 2
  std::optional<std::uint16_t> fsinfo_sector;
  std::optional<std::uint16_t> backup_boot_sector;  // FAT32 only
  std::uint32_t sectors_per_fat = 0;
  std::uint32_t hidden_sectors = 0;
  std::uint32_t root_cluster = 0;
  std::uint32_t volume_serial = 0;
  // Valid cluster numbers are 2 .. cluster_count + 1.
  std::uint32_t cluster_count = 0;
  std::uint32_t cluster_size = 0;
  std::uint16_t bytes_per_sector = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint16_t root_entries = 0;
  std::uint16_t ext_flags = 0;
  FatType fat_type = FatType::Fat12;
  std::uint8_t sectors_per_cluster = 0;
  std::uint8_t fat_count = 0;
  std::uint8_t media_descriptor = 0;

  // cluster_size, a stored 0 read as 1 (divisions and steps use it).
  std::uint64_t cluster_step() const { return cluster_size == 0 ? 1 : cluster_size; }
  // bytes_per_sector x total_sectors, the largest u64 on overflow.
  std::uint64_t volume_size() const;
  // c >= 2 and c - 2 < cluster_count.
  bool cluster_in_volume(std::uint64_t c) const { return c >= 2 && c - 2 < cluster_count; }
};

// The bytes-per-sector field as stored, before any check; nullopt when the
// buffer ends before it. Lets a search skip random data cheaply.
std::optional<std::uint16_t> fat_declared_sector_size(std::span<const std::uint8_t> bytes);

// Checks and decodes a boot sector held in a buffer of any length; the first
// failing check gives InvalidBootSector with its reason.
FatResult<FatBootSector> parse_fat_boot_sector(std::span<const std::uint8_t> bytes);

}  // namespace zephrin::fat
