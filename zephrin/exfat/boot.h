// The exFAT boot sector and the checksum of the boot region.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zephrin/block/block_source.h"
#include "zephrin/exfat/exfat_error.h"

namespace zephrin::exfat {

struct ExFatBootSector {
  std::uint64_t partition_offset = 0;
  std::uint64_t volume_length = 0;  // sectors
  std::uint64_t cluster_heap_offset_bytes = 0;
  std::uint32_t fat_offset = 0;           // sectors
  std::uint32_t fat_length = 0;           // sectors
  std::uint32_t cluster_heap_offset = 0;  // sectors
  std::uint32_t cluster_count = 0;
  std::uint32_t root_cluster = 0;
  std::uint32_t volume_serial = 0;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t cluster_size = 0;
  std::uint8_t revision_major = 0;
  std::uint8_t revision_minor = 0;
  std::uint16_t volume_flags = 0;
  std::uint8_t fat_count = 0;
  std::uint8_t percent_in_use = 0;

  bool operator==(const ExFatBootSector&) const = default;

  // Bit 0 of the volume flags: the second FAT is the active one.
  bool second_fat_active() const { return (volume_flags & 1) != 0; }
  // Whether c is a cluster of the heap (2 <= c < cluster count + 2).
  bool in_heap(std::uint64_t c) const { return c >= 2 && c - 2 < cluster_count; }
  // The volume byte offset of cluster c (c >= 2); nullopt when it overflows.
  std::optional<std::uint64_t> cluster_offset(std::uint64_t c) const;
};

enum class BootChecksumState { Mismatch, Match, Unknown };

// Whether bytes 3-10 hold the OEM name "EXFAT   ".
bool has_exfat_oem_name(std::span<const std::uint8_t> bytes);

// The sector size the bytes-per-sector shift declares, before any check (0
// for a shift of 32 or more); nullopt when the buffer ends before it. Lets a
// search skip random data cheaply.
std::optional<std::uint64_t> exfat_declared_sector_size(std::span<const std::uint8_t> bytes);

// The checks run in a fixed order and the first failing one is reported.
ExFatResult<ExFatBootSector> parse_exfat_boot_sector(std::span<const std::uint8_t> bytes);

// The boot checksum over the first 11 sectors of `region` (volume flags and
// percent in use left out).
std::uint32_t exfat_boot_checksum(std::span<const std::uint8_t> region,
                                  std::uint32_t bytes_per_sector);

// Whether every 32-bit word of the checksum sector (sector 11 of a 12-sector
// region) repeats the checksum of sectors 0 to 10; false for a shorter region.
bool exfat_boot_region_checksum_ok(std::span<const std::uint8_t> region,
                                   std::uint32_t bytes_per_sector);

// Compares the checksum with the first value of the checksum sector; an
// unreadable boot region is unknown.
BootChecksumState exfat_boot_checksum_state(const zephrin::block::BlockSource& source,
                                            std::uint32_t bytes_per_sector);

}  // namespace zephrin::exfat
