// An opened exFAT volume: the checked boot sector, the active FAT in memory,
// the allocation bitmap and the label from the root directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/exfat/bitmap.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/exfat/exfat_error.h"

namespace zephrin::exfat {

inline constexpr std::uint64_t MAX_FAT_BYTES = 268'435'456;

struct ExFatFat {
  std::vector<std::uint8_t> bytes;  // as far as the source holds them
  std::uint32_t cluster_count = 0;

  // The entry of cluster c; nullopt beyond the loaded bytes.
  std::optional<std::uint32_t> entry(std::uint64_t c) const;
  // Clusters whose entry lies in the loaded bytes.
  std::uint64_t entry_count() const { return bytes.size() / 4; }
};

struct ExFatVolume {
  ExFatFat fat;
  std::optional<ExFatBitmap> bitmap;
  std::optional<std::string> label;
  zephrin::block::SharedSource source;
  ExFatBootSector boot;
  BootChecksumState boot_checksum = BootChecksumState::Unknown;

  std::uint32_t cluster_size() const { return boot.cluster_size; }
  std::uint32_t cluster_count() const { return boot.cluster_count; }
  bool in_heap(std::uint64_t c) const { return boot.in_heap(c); }
  std::optional<std::uint64_t> cluster_offset(std::uint64_t c) const {
    return boot.cluster_offset(c);
  }
  // One past the last cluster that lies in the heap and begins inside the
  // source. Every cluster count derived from an on-disk length is held to
  // this before anything is allocated from it.
  std::uint64_t readable_cluster_end() const;
};

using SharedExFatVolume = std::shared_ptr<const ExFatVolume>;

// The active FAT copy, cut short without an error where the source ends.
ExFatResult<ExFatFat> read_exfat_fat(const zephrin::block::BlockSource& source,
                                     const ExFatBootSector& boot);

// Fails when the boot sector, the FAT or the root directory cannot be read;
// a missing bitmap or a checksum mismatch does not stop it.
ExFatResult<SharedExFatVolume> open_exfat_volume(zephrin::block::SharedSource source);

}  // namespace zephrin::exfat
