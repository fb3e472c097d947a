/*
 * Finds where the content of a file lies on an exFAT volume, from the first cluster, length and
 * flags in its directory entry. exfat_file_extents first tries the single run of a file without a
 * FAT chain. Otherwise exfat_cluster_chain picks the clusters, from the run, from the FAT or by a
 * forward search past allocated clusters, and exfat_extents_from_clusters merges them into byte
 * ranges. Lengths and links come from disk and may be damaged, so every list is bounded by the
 * clusters that the heap and the source hold. The volume is only read.
 */
#include "zephrin/exfat/chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/checked.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

namespace {

constexpr std::uint32_t FAT_BAD = 0xFFFFFFF7;
constexpr std::uint32_t FAT_END = 0xFFFFFFFF;
constexpr std::uint32_t FAT_FREE = 0;

// Clusters seen on one chain: a hash set while the chain is short, a bitset
// over the clusters the FAT can name once it grows long. A cluster beyond the
// loaded FAT can only end a chain, so the bitset need not reach it.
class VisitedClusters {
 public:
  // bit_limit is one past the highest cluster number the bitset tracks.
  explicit VisitedClusters(std::uint64_t bit_limit) : bit_limit_(bit_limit) {}

  // False when c was seen before.
  bool insert(std::uint32_t c) {
    // An empty bits_ means the hash set is still in use. The bitset gets at least one word when it
    // is made, so the switch happens once.
    if (bits_.empty()) {
      if (!small_.insert(c).second) return false;
      if (small_.size() >= SWITCH_AT) {
        bits_.assign(static_cast<std::size_t>(bit_limit_ / 64 + 1), 0);
        for (std::uint32_t s : small_) mark(s);
        small_.clear();
      }
      return true;
    }
    // Reported as new without being recorded. The caller finds no FAT entry for such a cluster and
    // stops there, so it cannot be part of a loop.
    if (c >= bit_limit_) return true;
    std::uint64_t& word = bits_[c / 64];
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

 private:
  static constexpr std::size_t SWITCH_AT = 4096;
  void mark(std::uint32_t c) {
    if (c < bit_limit_) bits_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  std::uint64_t bit_limit_;
  std::unordered_set<std::uint32_t> small_;
  std::vector<std::uint64_t> bits_;
};

ExFatError outside_heap(std::uint64_t c) {
  return ExFatError::malformed(fmt::format("cluster {} is outside the heap", c));
}

}  // namespace

std::uint64_t clusters_for_length(std::uint64_t length, std::uint32_t cluster_size) {
  // A cluster size of zero counts as 1 to avoid dividing by zero. Adding the remainder as a
  // separate step, instead of rounding the length up first, cannot overflow: 10000 / 4096 gives 2,
  // and the rest makes it 3.
  const std::uint64_t cs = cluster_size == 0 ? 1 : cluster_size;
  return length / cs + (length % cs != 0 ? 1 : 0);
}

std::uint32_t count_fragments(const std::vector<std::uint32_t>& clusters) {
  if (clusters.empty()) return 0;
  std::uint32_t fragments = 1;
  for (std::size_t i = 1; i < clusters.size(); ++i) {
    // Widened to 64 bits so that the successor of the highest 32-bit number does not wrap to 0.
    if (std::uint64_t{clusters[i]} != std::uint64_t{clusters[i - 1]} + 1) ++fragments;
  }
  return fragments;
}

// Fails on a loop, a bad or free entry, a link out of the heap or a FAT that ends too early.
// Reaching the limit is a success even if the chain goes on, so a caller that needs an exact count
// must compare the size. The first cluster is returned even for a limit of 0.
ExFatResult<std::vector<std::uint32_t>> follow_exfat_chain(const ExFatVolume& volume,
                                                           std::uint32_t first_cluster,
                                                           std::uint64_t limit) {
  const std::uint64_t cap = std::min(limit, MAX_CHAIN_CLUSTERS);
  VisitedClusters visited(
      std::min<std::uint64_t>(std::uint64_t{volume.cluster_count()} + 2, volume.fat.entry_count()));
  std::vector<std::uint32_t> list;
  std::uint32_t c = first_cluster;
  for (;;) {
    if (!volume.in_heap(c)) {
      return std::unexpected(ExFatError::malformed(fmt::format("cluster {} outside the heap", c)));
    }
    if (!visited.insert(c)) {
      return std::unexpected(ExFatError::malformed(fmt::format("chain loops at cluster {}", c)));
    }
    list.push_back(c);
    // Tested before the FAT is read, so the link of the last cluster needed is not looked at and
    // may be damaged.
    if (list.size() >= cap) return list;
    const auto next = volume.fat.entry(c);
    if (!next) return std::unexpected(ExFatError::malformed("FAT truncated"));
    if (*next == FAT_BAD) {
      return std::unexpected(ExFatError::malformed(fmt::format("cluster {} is marked bad", c)));
    }
    if (*next == FAT_END) return list;
    if (*next == FAT_FREE) {
      return std::unexpected(
          ExFatError::malformed(fmt::format("cluster {} has a free FAT entry inside a chain", c)));
    }
    // Other odd values are caught by the heap check of the next round; a link to 1, for instance,
    // is reported as cluster 1 outside the heap.
    c = *next;
  }
}

std::optional<zephrin::fs::Extent> exfat_contiguous_extent(const ExFatVolume& volume,
                                                           const ExFatFileEntry& entry) {
  const std::uint64_t length = entry.data_length;
  const std::uint64_t f = entry.first_cluster;
  if (!entry.no_fat_chain() || length == 0 || !volume.in_heap(f)) return std::nullopt;
  // Clusters from f to the end of the heap; numbering starts at 2. With 200 clusters and f = 199
  // this is 200 - 197 = 3.
  const std::uint64_t to_heap_end = volume.cluster_count() - (f - 2);
  if (to_heap_end < clusters_for_length(length, volume.cluster_size())) return std::nullopt;
  const auto offset = volume.cluster_offset(f);
  if (!offset) return std::nullopt;
  const auto end = kld::base::checked_add(*offset, length);
  // The byte length is compared, not whole clusters, so the last cluster may reach past the end of
  // the source.
  if (!end || *end > volume.source->len()) return std::nullopt;
  return zephrin::fs::Extent{*offset, length};
}

ExFatResult<ExFatClusterPlan> exfat_cluster_chain(const ExFatVolume& volume,
                                                  const ExFatFileEntry& entry) {
  const std::uint64_t length = entry.data_length;
  const std::uint64_t f = entry.first_cluster;
  const std::uint64_t n = clusters_for_length(length, volume.cluster_size());
  ExFatClusterPlan plan;
  if (n > 0 && f == 0) {
    return std::unexpected(ExFatError::malformed(fmt::format(
        "the first cluster is zero although the file is {} bytes long; the driver cleared the "
        "start of the file on deletion",
        length)));
  }
  // An empty file is complete with no clusters, whatever its first cluster says.
  if (n == 0) {
    plan.from_metadata = true;
    plan.complete = true;
    return plan;
  }
  if (!volume.in_heap(f)) {
    return std::unexpected(
        ExFatError::malformed(fmt::format("first cluster {} outside the heap", f)));
  }
  // n comes from an on-disk length: no list grows past the clusters that lie
  // in the heap and begin inside the source.
  const std::uint64_t readable_end = volume.readable_cluster_end();

  if (entry.no_fat_chain()) {
    const std::uint64_t in_run = readable_end > f ? readable_end - f : 0;
    // A claimed length of 2^62 bytes asks for 2^50 clusters; with a readable end of 66 and f = 7
    // the list stops at 59 and the plan is incomplete.
    const std::uint64_t count = std::min(n, in_run);
    plan.chosen.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
      plan.chosen.push_back(static_cast<std::uint32_t>(f + k));
    }
    plan.visited = plan.chosen;
    plan.fragments = count > 0 ? 1 : 0;
    plan.from_metadata = true;
    plan.complete = count == n;
    return plan;
  }

  auto chain =
      follow_exfat_chain(volume, static_cast<std::uint32_t>(f), std::min(n, readable_end - 2));
  // A chain that is shorter than the length needs is dropped as a whole, not used as a beginning.
  if (chain && chain->size() == n) {
    plan.chosen = std::move(*chain);
    plan.visited = plan.chosen;
    plan.fragments = count_fragments(plan.chosen);
    plan.from_metadata = true;
    plan.complete = true;
    return plan;
  }

  // The chain is gone or broken: walk forward from the first cluster, taking
  // every cluster the bitmap does not mark allocated.
  const std::uint64_t stop = readable_end;
  // For 10000 bytes at cluster 100 with 101 allocated, this chooses 100, 102 and 103, skips 101
  // and records 100 to 102 as visited.
  for (std::uint64_t c = f; plan.chosen.size() < n && c < stop; ++c) {
    if (plan.visited.size() < n) plan.visited.push_back(static_cast<std::uint32_t>(c));
    // Without a bitmap, or without a bit for this cluster, the cluster is taken as free.
    const bool allocated = volume.bitmap && volume.bitmap->allocated(c).value_or(false);
    if (allocated) {
      plan.skipped.push_back(static_cast<std::uint32_t>(c));
      // Bounds the search through a full region. The plan is then still short of n and so not
      // complete.
      if (plan.skipped.size() >= MAX_RECONSTRUCTION_SKIPS) break;
    } else {
      plan.chosen.push_back(static_cast<std::uint32_t>(c));
    }
  }
  plan.fragments = count_fragments(plan.chosen);
  plan.heuristic = true;
  plan.complete = plan.chosen.size() == n;
  return plan;
}

ExFatResult<std::vector<zephrin::fs::Extent>> exfat_extents_from_clusters(
    const ExFatVolume& volume, const std::vector<std::uint32_t>& clusters,
    std::uint64_t byte_count) {
  std::vector<zephrin::fs::Extent> extents;
  const std::uint64_t cs = volume.cluster_size();
  std::uint64_t remaining = byte_count;
  for (std::uint32_t c : clusters) {
    if (remaining == 0) break;
    if (!volume.in_heap(c)) return std::unexpected(outside_heap(c));
    const auto offset = volume.cluster_offset(c);
    if (!offset) return std::unexpected(ExFatError::integer_overflow());
    const std::uint64_t piece = std::min(cs, remaining);
    // The overflow check comes first, because the sum after it is only meaningful when the end of
    // the extent fits.
    if (!extents.empty() && !extents.back().end_overflows() &&
        extents.back().offset + extents.back().length == *offset) {
      extents.back().length += piece;
    } else {
      extents.push_back({*offset, piece});
    }
    remaining -= piece;
  }
  return extents;
}

ExFatResult<ExFatFileLayout> exfat_file_extents(const ExFatVolume& volume,
                                                const ExFatFileEntry& entry) {
  ExFatFileLayout layout;
  layout.source = volume.source;
  if (auto one = exfat_contiguous_extent(volume, entry)) {
    layout.extents = std::make_shared<const std::vector<zephrin::fs::Extent>>(1, *one);
    layout.logical_length = entry.data_length;
    return layout;
  }
  auto plan = exfat_cluster_chain(volume, entry);
  if (!plan) return std::unexpected(plan.error());
  auto extents = exfat_extents_from_clusters(volume, plan->chosen, entry.data_length);
  if (!extents) return std::unexpected(extents.error());
  std::uint64_t sum = 0;
  for (const auto& e : *extents) sum = kld::base::saturating_add(sum, e.length);
  // When the plan is incomplete, the length shrinks to what the extents really cover.
  layout.logical_length = std::min(entry.data_length, sum);
  layout.extents = std::make_shared<const std::vector<zephrin::fs::Extent>>(std::move(*extents));
  return layout;
}

}  // namespace zephrin::exfat
