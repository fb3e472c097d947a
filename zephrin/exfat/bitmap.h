// The exFAT allocation bitmap: loading, per-cluster state, counts and the
// free extents of the heap.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zephrin/exfat/exfat_error.h"
#include "zephrin/fs/extent.h"

namespace zephrin::exfat {

struct ExFatVolume;

inline constexpr std::uint64_t MAX_BITMAP_BYTES = 268'435'456;

struct ExFatBitmap {
  std::vector<std::uint8_t> bytes;
  std::uint32_t cluster_count = 0;

  // Heap indexes (cluster - 2) whose state is known: below the cluster count
  // and inside the bytes.
  std::uint64_t known_indexes() const;
  // The bit of cluster c; nullopt when its state is unknown.
  std::optional<bool> allocated(std::uint64_t c) const;
  // Set bits among heap indexes [first, first + count), which must be known.
  std::uint64_t count_set(std::uint64_t first, std::uint64_t count) const;
  bool operator==(const ExFatBitmap&) const = default;
};

enum class ClusterState { Free, Allocated, Unknown };

struct ClusterCounts {
  std::uint64_t free = 0;
  std::uint64_t allocated = 0;
  std::uint64_t unknown = 0;
  bool operator==(const ClusterCounts&) const = default;
};

// Unknown without a bitmap, below cluster 2 and beyond the bitmap.
ClusterState exfat_cluster_state(const ExFatVolume& volume, std::uint64_t cluster);

// Clusters first .. first + count - 1 by their state.
ClusterCounts count_exfat_clusters(const ExFatBitmap& bitmap, std::uint64_t first,
                                   std::uint64_t count);

// Maximal runs of clusters the bitmap does not mark allocated, ascending;
// the whole heap without a bitmap.
std::vector<zephrin::fs::Extent> exfat_free_extents(const ExFatVolume& volume);

// Reads the bitmap through its FAT chain, or as a contiguous run when the
// chain does not give exactly the clusters the length needs.
ExFatResult<ExFatBitmap> load_exfat_bitmap(const ExFatVolume& volume, std::uint32_t first_cluster,
                                           std::uint64_t data_length);

}  // namespace zephrin::exfat
