// Which clusters hold a directory entry's content: its FAT chain when the
// chain still proves the file, else the next free clusters from its start;
// for FAT32 deletions on large volumes the start cluster's cleared high word
// is guessed from the content of the free clusters sharing its low word.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fat/directory.h"
#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fs/extent.h"

namespace zephrin::fat {

// Allocated clusters the consecutive search may pass over before it gives up.
inline constexpr std::size_t MAX_SKIPPED_CLUSTERS = 65'537;
// The start-cluster inference runs only on FAT32 volumes of at least this
// many clusters (below it the low word alone names every cluster).
inline constexpr std::uint32_t INFERENCE_MIN_CLUSTERS = 65'536;
inline constexpr std::uint64_t INFERENCE_HEAD_BYTES = 4'096;

enum class InferenceEvidence : std::uint8_t { ExpectedType = 0, KnownType = 1, NonZero = 2 };

// "ExpectedType", "KnownType", "NonZero".
std::string_view to_string(InferenceEvidence evidence);

struct StartClusterInference {
  std::uint32_t recorded = 0;
  std::uint32_t chosen = 0;
  std::uint32_t candidates = 0;
  InferenceEvidence evidence = InferenceEvidence::NonZero;
  // 0 the recorded cluster was free or outside the volume, 1 its entry is
  // not 0 (or not loaded), 2 no inference.
  std::uint8_t recorded_state = 2;

  bool took_place() const { return recorded_state != 2; }
  bool operator==(const StartClusterInference&) const = default;
};

struct FatClusterPlan {
  std::vector<std::uint32_t> clusters;
  std::vector<std::uint32_t> skipped;
  std::vector<std::uint32_t> span;
  StartClusterInference inference;
  std::uint32_t fragments = 0;
  bool chain_used = false;
  bool complete = false;
  bool search_exhausted = false;
  bool operator==(const FatClusterPlan&) const = default;
};

// ceil(size / cluster size).
std::uint64_t fat_clusters_needed(const FatVolume& volume, const FatDirEntry& entry);

FatResult<FatClusterPlan> plan_fat_clusters(const FatVolume& volume, const FatDirEntry& entry);

StartClusterInference infer_fat_start_cluster(const FatVolume& volume, const FatDirEntry& entry,
                                              std::uint32_t recorded, std::uint64_t needed);

// What a content stream needs: the source, the extents, and the content
// length min(size, sum of the extents).
struct FatFileExtents {
  zephrin::block::SharedSource source;
  std::shared_ptr<const std::vector<zephrin::fs::Extent>> extents;
  std::uint64_t length = 0;
};

FatResult<FatFileExtents> fat_file_extents(const FatVolume& volume, const FatDirEntry& entry);

}  // namespace zephrin::fat
