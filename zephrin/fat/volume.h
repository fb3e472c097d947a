// An opened FAT volume: its boot sector, one FAT copy held in memory (with
// the result of comparing it with its mirror) and the source it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fat/boot.h"
#include "zephrin/fat/fat_error.h"

namespace zephrin::fat {

// The largest FAT copy held in memory.
inline constexpr std::uint64_t MAX_FAT_BYTES = 268'435'456;

enum class FatMirrorState : std::uint8_t { Differ = 0, Equal = 1, NotCompared = 2 };

struct FatTable {
  // One FAT copy; shorter than fat_size when the source ends inside it.
  std::vector<std::uint8_t> bytes;
  std::uint32_t cluster_count = 0;
  FatType fat_type = FatType::Fat12;
  FatMirrorState mirror = FatMirrorState::NotCompared;
};

// Immutable after opening; shared by the candidate source and whoever else
// holds it. Content streams hold the source, not the volume.
struct FatVolume {
  FatBootSector boot;
  FatTable table;
  zephrin::block::SharedSource source;
};

using SharedFatVolume = std::shared_ptr<const FatVolume>;

// min(n, source length - offset) bytes at offset (none at or past the end),
// read in pieces of at most 16 MiB. The caller bounds n.
zephrin::block::BlockResult<std::vector<std::uint8_t>> read_clipped(
    const zephrin::block::BlockSource& source, std::uint64_t offset, std::uint64_t n);

// The active FAT copy and whether the other copy matches it.
FatResult<FatTable> load_fat_table(const zephrin::block::BlockSource& source,
                                   const FatBootSector& boot);

FatResult<SharedFatVolume> open_fat_volume(zephrin::block::SharedSource source);

}  // namespace zephrin::fat
