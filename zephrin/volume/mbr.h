// The MBR at LBA 0 and the extended boot-record chains it points to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/volume/partition.h"

namespace zephrin::volume {

struct MbrEntry {
  std::uint8_t status = 0;
  std::array<std::uint8_t, 3> first_chs{};
  std::uint8_t type = 0;
  std::array<std::uint8_t, 3> last_chs{};
  std::uint32_t start_lba = 0;
  std::uint32_t sector_count = 0;
  bool empty() const { return type == 0 && sector_count == 0; }
};

struct MbrSector {
  std::uint32_t disk_signature = 0;
  std::array<MbrEntry, 4> entries{};
  bool boot_signature = false;  // bytes 510..511 are 55 AA
  bool protective() const;
};

// Ceiling on extended boot records read per extended partition.
inline constexpr std::uint32_t MAX_EBR_CHAIN = 4096;

// nullopt for a sector shorter than 512 bytes.
std::optional<MbrSector> parse_mbr_sector(std::span<const std::uint8_t> sector);

// A file-system boot sector (NTFS, exFAT, or a FAT BPB) at LBA 0.
bool is_filesystem_boot_sector(std::span<const std::uint8_t> sector);

// Whether the four slots look like a real MBR on a source of `sectors`.
bool mbr_entries_plausible(const MbrSector& mbr, std::uint64_t sectors);

// The primary entries in slot order, each extended container followed by the
// logical partitions of its chain; findings are appended to `warnings`.
std::vector<PartitionEntry> read_extended_partitions(const zephrin::block::BlockSource& source,
                                                     const MbrSector& mbr,
                                                     std::uint32_t sector_size,
                                                     std::uint64_t sectors,
                                                     std::vector<VolumeWarning>& warnings);

}  // namespace zephrin::volume
