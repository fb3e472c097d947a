/*
 * Decodes FAT entries from the loaded table bytes and builds chains, byte extents and allocation
 * counts on top of them. raw_fat_entry is the one place that knows the packing of each width;
 * read_fat_entry classifies its value, and the chain walk follows the Next entries. The free-run
 * and usage scans use the raw value directly, since they only ask whether it is zero. Cluster
 * numbers start at 2, so the scans work on indexes where index i means cluster i + 2.
 */
#include "zephrin/fat/table.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/fs/interfaces.h"

namespace zephrin::fat {

std::uint32_t fat_bad_marker(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return 0xFF7;
    case FatType::Fat16:
      return 0xFFF7;
    case FatType::Fat32:
      return 0x0FFFFFF7;
  }
  return 0xFF7;
}

// End-of-chain values start right above the bad marker in each width: 0xFF7 gives 0xFF8 for FAT12.
std::uint32_t fat_end_of_chain_min(FatType type) { return fat_bad_marker(type) + 1; }

std::optional<std::uint32_t> raw_fat_entry(const FatTable& table, std::uint32_t cluster) {
  const std::span<const std::uint8_t> b = table.bytes;
  // Widened first, so that the byte offset of a large cluster number, such as 4 * c, cannot wrap
  // in 32 bits.
  const std::uint64_t c = cluster;
  switch (table.fat_type) {
    case FatType::Fat12: {
      // Entries take 12 bits, so cluster c starts at byte 1.5 * c rounded down: cluster 2 at byte
      // 3, cluster 3 at byte 4. An odd cluster starts in the middle of its byte and owns the upper
      // 12 bits of the pair, an even one the lower 12.
      const auto e = kld::base::fixed<2>(b, c + c / 2);
      if (!e) return std::nullopt;
      const std::uint32_t v = e->le16<0>();
      return (c & 1) != 0 ? v >> 4 : v & 0xFFF;
    }
    case FatType::Fat16: {
      const auto e = kld::base::fixed<2>(b, 2 * c);
      if (!e) return std::nullopt;
      return e->le16<0>();
    }
    case FatType::Fat32: {
      const auto e = kld::base::fixed<4>(b, 4 * c);
      if (!e) return std::nullopt;
      return e->le32<0>() & 0x0FFFFFFF;
    }
  }
  return std::nullopt;
}

std::uint64_t fat_entries_loaded(const FatTable& table) {
  const std::uint64_t len = table.bytes.size();
  switch (table.fat_type) {
    case FatType::Fat12: {
      // Largest count n with (n - 1) + (n - 1) / 2 + 2 <= len.
      if (len < 2) return 0;
      // An estimate that the two loops below correct. For 6 bytes it gives 4 * 2 / 3 + 1 = 3;
      // entry 3 needs bytes 4 and 5, so n grows to 4, and entry 4 would need byte 7.
      std::uint64_t n = (len - 2) * 2 / 3 + 1;
      while (n > 0 && (n - 1) + (n - 1) / 2 + 2 > len) --n;
      while (n + n / 2 + 2 <= len) ++n;
      return n;
    }
    case FatType::Fat16:
      return len / 2;
    case FatType::Fat32:
      return len / 4;
  }
  return 0;
}

FatEntry read_fat_entry(const FatTable& table, std::uint32_t cluster) {
  using Kind = FatEntry::Kind;
  const auto v = raw_fat_entry(table, cluster);
  if (!v) return {Kind::Reserved, 0};
  if (*v == 0) return {Kind::Free, 0};
  // The markers are tested before the range, so a large cluster_count cannot turn a marker value
  // into a link.
  if (*v >= fat_end_of_chain_min(table.fat_type)) return {Kind::EndOfChain, 0};
  if (*v == fat_bad_marker(table.fat_type)) return {Kind::Bad, 0};
  // With 100 clusters the valid links are 2 to 101. The first test keeps 1 from wrapping in the
  // subtraction.
  if (*v >= 2 && *v - 2 < table.cluster_count) return {Kind::Next, *v};
  return {Kind::Reserved, 0};
}

namespace {

// Clusters already met in one chain. Short chains are searched in the list
// itself; longer ones get a bitmap that grows to the largest cluster seen
// (only clusters with a loaded entry can lead further, so it stays within
// the table's size).
class ChainVisited {
 public:
  // Tells whether c was met before and records it. In the linear stage nothing is stored here: the
  // caller must append c to `list` before the next call, or a loop would go unnoticed.
  bool test_and_set(std::uint32_t c, const std::vector<std::uint32_t>& list) {
    if (bits_.empty()) {
      if (list.size() < LINEAR_LIMIT) return std::find(list.begin(), list.end(), c) != list.end();
      // Runs once, when the list reaches the limit; the bitmap must know the earlier clusters to
      // catch a link back to them.
      for (std::uint32_t seen : list) set(seen);
    }
    if (get(c)) return true;
    set(c);
    return false;
  }

 private:
  static constexpr std::size_t LINEAR_LIMIT = 32;
  bool get(std::uint32_t c) const {
    const std::size_t w = c / 64;
    return w < bits_.size() && (bits_[w] >> (c % 64) & 1) != 0;
  }
  void set(std::uint32_t c) {
    const std::size_t w = c / 64;
    // At least doubles, so a chain that climbs through the table does not resize at every new
    // word.
    if (w >= bits_.size()) bits_.resize(std::max<std::size_t>(w + 1, bits_.size() * 2));
    bits_[w] |= std::uint64_t{1} << (c % 64);
  }
  std::vector<std::uint64_t> bits_;
};

}  // namespace

// Each pass checks the cluster number, then repetition, then the limit, and only then stores the
// cluster and reads its entry. With 5 -> 9 -> 6 and a limit of 2 the result is {5, 9} with
// continues set; the entry of 6 is not read.
FatResult<FatChainPrefix> fat_cluster_chain_prefix(const FatTable& table, std::uint32_t first,
                                                   std::uint64_t limit) {
  FatChainPrefix out;
  ChainVisited visited;
  std::uint32_t c = first;
  for (;;) {
    if (c < 2 || c - 2 >= table.cluster_count)
      return std::unexpected(
          FatError::invalid_chain(fmt::format("cluster {} outside the volume", c)));
    // Comes before the limit test, so 5 -> 6 -> 5 with a limit of 2 is reported as a loop and not
    // as a chain that continues.
    if (visited.test_and_set(c, out.clusters))
      return std::unexpected(FatError::invalid_chain(fmt::format("chain loops at cluster {}", c)));
    if (out.clusters.size() >= limit) {
      out.continues = true;
      return out;
    }
    out.clusters.push_back(c);
    const FatEntry e = read_fat_entry(table, c);
    switch (e.kind) {
      case FatEntry::Kind::EndOfChain:
        return out;
      case FatEntry::Kind::Next:
        c = e.next;
        break;
      case FatEntry::Kind::Free:
        return std::unexpected(
            FatError::invalid_chain(fmt::format("cluster {} is free inside a chain", c)));
      case FatEntry::Kind::Bad:
        return std::unexpected(FatError::invalid_chain(fmt::format("cluster {} is marked bad", c)));
      case FatEntry::Kind::Reserved:
        return std::unexpected(
            FatError::invalid_chain(fmt::format("cluster {} has a reserved entry", c)));
    }
  }
}

FatResult<std::vector<std::uint32_t>> fat_cluster_chain(const FatTable& table,
                                                        std::uint32_t first) {
  auto chain = fat_cluster_chain_prefix(table, first, MAX_CHAIN_CLUSTERS);
  if (!chain) return std::unexpected(chain.error());
  // A chain of exactly MAX_CHAIN_CLUSTERS ends before `continues` can be set, so only a longer one
  // fails here.
  if (chain->continues) return std::unexpected(FatError::invalid_chain("chain too long"));
  return std::move(chain->clusters);
}

FatResult<std::uint64_t> fat_cluster_offset(const FatBootSector& boot, std::uint64_t cluster) {
  if (!boot.cluster_in_volume(cluster))
    return std::unexpected(
        FatError::invalid_chain(fmt::format("cluster {} is outside the volume", cluster)));
  // Cluster 2 is the first one in the data area. The range check above keeps this subtraction from
  // going below zero.
  auto rel = kld::base::checked_mul<std::uint64_t>(cluster - 2, boot.cluster_size);
  if (!rel) return std::unexpected(FatError::integer_overflow());
  auto off = kld::base::checked_add(boot.data_offset, *rel);
  if (!off) return std::unexpected(FatError::integer_overflow());
  return *off;
}

FatResult<std::vector<Extent>> fat_extents_from_clusters(const FatVolume& volume,
                                                         std::span<const std::uint32_t> clusters,
                                                         std::uint64_t length) {
  std::vector<Extent> out;
  std::uint64_t remaining = length;
  for (std::uint32_t c : clusters) {
    if (remaining == 0) break;
    auto off = fat_cluster_offset(volume, c);
    if (!off) return std::unexpected(off.error());
    // The last cluster counts only up to the requested length, not its full size.
    const std::uint64_t take = std::min<std::uint64_t>(volume.boot.cluster_size, remaining);
    // The overflow test must come first: the sum on the next line is compared only when it cannot
    // wrap.
    if (!out.empty() && !out.back().end_overflows() &&
        out.back().offset + out.back().length == *off)
      out.back().length += take;
    else
      out.push_back(Extent{*off, take});
    remaining -= take;
  }
  return out;
}

std::vector<Extent> fat_free_extents(const FatVolume& volume) {
  const FatTable& t = volume.table;
  const std::uint64_t cs = volume.boot.cluster_step();
  // Entries past the loaded table read as reserved, never free.
  const std::uint64_t loaded = fat_entries_loaded(t);
  // The loaded count includes entries 0 and 1, which have no data cluster; the guard keeps a count
  // below 2 from wrapping.
  const std::uint64_t end = std::min<std::uint64_t>(t.cluster_count, loaded > 2 ? loaded - 2 : 0);
  std::vector<Extent> out;
  auto emit = [&](std::uint64_t s, std::uint64_t e) {
    const std::uint64_t off =
        kld::base::saturating_add(volume.boot.data_offset, kld::base::saturating_mul(s, cs));
    out.push_back(Extent{off, kld::base::saturating_mul(e - s, cs)});
  };
  std::uint64_t run = 0;
  bool in_run = false;
  for (std::uint64_t i = 0; i < end; ++i) {
    // An empty optional compares unequal to 0, so an entry that cannot be read is not free.
    const bool free = raw_fat_entry(t, static_cast<std::uint32_t>(i + 2)) == 0u;
    if (free && !in_run) {
      run = i;
      in_run = true;
    } else if (!free && in_run) {
      emit(run, i);
      in_run = false;
    }
  }
  // A run that reaches the last scanned cluster has no allocated entry after it to close it.
  if (in_run) emit(run, end);
  return out;
}

ClusterUsage fat_cluster_allocation(const FatVolume& volume, std::uint64_t offset,
                                    std::uint64_t length) {
  const FatTable& t = volume.table;
  const std::uint64_t loaded = fat_entries_loaded(t);
  // Indexes from `first` count allocated unless their entry is loaded and 0.
  auto allocated_in = [&](std::uint64_t first, std::uint64_t count) {
    const std::uint64_t end = first + count;  // within cluster_count
    const std::uint64_t loaded_end = std::min(end, loaded > 2 ? loaded - 2 : 0);
    std::uint64_t allocated = 0;
    for (std::uint64_t i = first; i < loaded_end; ++i)
      if (raw_fat_entry(t, static_cast<std::uint32_t>(i + 2)) != 0u) ++allocated;
    // Adds the indexes past the loaded entries without a loop. With 48 loaded clusters, first 60
    // and count 10, the loop above does nothing and 70 - 60 = 10 are added.
    if (end > std::max(first, loaded_end)) allocated += end - std::max(first, loaded_end);
    return allocated;
  };
  return zephrin::fs::count_cluster_usage(offset, length, volume.boot.data_offset,
                                          volume.boot.cluster_size, t.cluster_count, allocated_in);
}

std::uint32_t count_cluster_runs(std::span<const std::uint32_t> clusters) {
  std::uint32_t runs = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    // The UINT32_MAX test stops the + 1 from wrapping, which would join UINT32_MAX and a following
    // 0 into one run.
    if (i == 0 || clusters[i - 1] == UINT32_MAX || clusters[i] != clusters[i - 1] + 1) {
      if (runs != UINT32_MAX) ++runs;
    }
  }
  return runs;
}

}  // namespace zephrin::fat
