// The volume's $Bitmap (record 6), one bit per cluster, held in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/volume.h"

namespace zephrin::ntfs {

inline constexpr std::uint64_t BITMAP_LIMIT = 256 * 1024 * 1024;
inline constexpr std::uint64_t BITMAP_RECORD = 6;

struct NtfsBitmap {
  std::vector<std::uint8_t> bits;  // bit n % 8 of byte n / 8; set = allocated
  std::uint64_t cluster_count = 0;

  // nullopt for a cluster the bitmap does not describe.
  std::optional<bool> allocated(std::uint64_t cluster) const {
    if (cluster >= cluster_count || cluster / 8 >= bits.size()) return std::nullopt;
    return ((bits[cluster / 8] >> (cluster % 8)) & 1) != 0;
  }
};

NtfsResult<NtfsBitmap> read_ntfs_bitmap(const NtfsVolume& volume);

}  // namespace zephrin::ntfs
