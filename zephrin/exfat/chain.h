// exFAT cluster chains, the clusters chosen for a file (also for a deleted
// one whose chain is gone) and the byte extents they make.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/exfat/entries.h"
#include "zephrin/exfat/exfat_error.h"
#include "zephrin/fs/extent.h"

namespace zephrin::exfat {

struct ExFatVolume;

inline constexpr std::uint64_t MAX_CHAIN_CLUSTERS = 67'108'864;
inline constexpr std::uint64_t MAX_RECONSTRUCTION_SKIPS = 65'537;

struct ExFatClusterPlan {
  std::vector<std::uint32_t> chosen;   // the content, in file order
  std::vector<std::uint32_t> skipped;  // passed over as allocated (reconstruction only)
  // The first clusters walked from the first cluster, chosen or skipped, as
  // many as the length needs at most; a copy of chosen otherwise.
  std::vector<std::uint32_t> visited;
  std::uint32_t fragments = 0;
  bool from_metadata = false;
  bool heuristic = false;
  bool complete = false;
};

struct ExFatFileLayout {
  zephrin::block::SharedSource source;
  std::shared_ptr<const std::vector<zephrin::fs::Extent>> extents;
  std::uint64_t logical_length = 0;
};

// Clusters needed for a byte length: ceil(length / cluster size).
std::uint64_t clusters_for_length(std::uint64_t length, std::uint32_t cluster_size);

// 1 + the places where a cluster does not follow its predecessor; 0 for none.
std::uint32_t count_fragments(const std::vector<std::uint32_t>& clusters);

// The chain from first_cluster through the in-memory FAT, at most `limit`
// (and MAX_CHAIN_CLUSTERS) clusters.
ExFatResult<std::vector<std::uint32_t>> follow_exfat_chain(const ExFatVolume& volume,
                                                           std::uint32_t first_cluster,
                                                           std::uint64_t limit);

// The single extent of a no-FAT-chain file that fits the heap and the source.
std::optional<zephrin::fs::Extent> exfat_contiguous_extent(const ExFatVolume& volume,
                                                           const ExFatFileEntry& entry);

// Never fails on a broken chain: it reconstructs forward from the first
// cluster instead and says so with `heuristic`.
ExFatResult<ExFatClusterPlan> exfat_cluster_chain(const ExFatVolume& volume,
                                                  const ExFatFileEntry& entry);

// The first byte_count bytes of the clusters as merged extents.
ExFatResult<std::vector<zephrin::fs::Extent>> exfat_extents_from_clusters(
    const ExFatVolume& volume, const std::vector<std::uint32_t>& clusters,
    std::uint64_t byte_count);

ExFatResult<ExFatFileLayout> exfat_file_extents(const ExFatVolume& volume,
                                                const ExFatFileEntry& entry);

}  // namespace zephrin::exfat
