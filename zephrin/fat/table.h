// FAT entries, cluster chains, cluster offsets and extents, and the two
// allocation questions (free runs, usage of a byte range). Pure functions of
// the in-memory table; nothing here reads the source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/extent.h"

namespace zephrin::fat {

using zephrin::fs::ClusterUsage;
using zephrin::fs::Extent;

// The longest chain followed: 0x4000000 clusters.
inline constexpr std::uint64_t MAX_CHAIN_CLUSTERS = 0x4000000;

struct FatEntry {
  enum class Kind { Free, Next, EndOfChain, Bad, Reserved };
  Kind kind = Kind::Reserved;
  std::uint32_t next = 0;  // Next only
  bool operator==(const FatEntry&) const = default;
};

// Bad marker and end-of-chain minimum of a FAT type.
std::uint32_t fat_bad_marker(FatType type);
std::uint32_t fat_end_of_chain_min(FatType type);

// The stored value of a cluster's entry (FAT32 masked to 28 bits); nullopt
// when the entry lies beyond the loaded bytes.
std::optional<std::uint32_t> raw_fat_entry(const FatTable& table, std::uint32_t cluster);

// Number of leading cluster numbers (from 0) whose entries lie in the table.
std::uint64_t fat_entries_loaded(const FatTable& table);

FatEntry read_fat_entry(const FatTable& table, std::uint32_t cluster);

// The clusters from `first` to the end of its chain, or InvalidChain.
FatResult<std::vector<std::uint32_t>> fat_cluster_chain(const FatTable& table, std::uint32_t first);

// The chain's first `limit` clusters at most, and whether it goes on past
// them: for callers that know how long the chain must be and may allocate no
// more than that.
struct FatChainPrefix {
  std::vector<std::uint32_t> clusters;
  bool continues = false;
};
FatResult<FatChainPrefix> fat_cluster_chain_prefix(const FatTable& table, std::uint32_t first,
                                                   std::uint64_t limit);

FatResult<std::uint64_t> fat_cluster_offset(const FatBootSector& boot, std::uint64_t cluster);
inline FatResult<std::uint64_t> fat_cluster_offset(const FatVolume& volume, std::uint64_t cluster) {
  return fat_cluster_offset(volume.boot, cluster);
}

// Extents covering the first `length` bytes of the clusters in order (fewer
// when the clusters run out); touching clusters merge.
FatResult<std::vector<Extent>> fat_extents_from_clusters(const FatVolume& volume,
                                                         std::span<const std::uint32_t> clusters,
                                                         std::uint64_t length);

// Every maximal run of free clusters, ascending.
std::vector<Extent> fat_free_extents(const FatVolume& volume);

// Free, allocated and unknown clusters under a byte range.
ClusterUsage fat_cluster_allocation(const FatVolume& volume, std::uint64_t offset,
                                    std::uint64_t length);

// Maximal runs of consecutive cluster numbers, saturating.
std::uint32_t count_cluster_runs(std::span<const std::uint32_t> clusters);

}  // namespace zephrin::fat
