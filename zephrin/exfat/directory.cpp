#include "zephrin/exfat/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/checked.h"
#include "zephrin/block/read.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

namespace {

ExFatError outside_heap(std::uint64_t c) {
  return ExFatError::malformed(fmt::format("cluster {} is outside the heap", c));
}

// The clusters of the directory, at most the directory limit.
ExFatResult<std::vector<std::uint32_t>> directory_clusters(const ExFatVolume& volume,
                                                           std::uint32_t first, bool no_fat_chain,
                                                           std::optional<std::uint64_t> length) {
  const std::uint64_t limit = MAX_DIRECTORY_BYTES / volume.cluster_size();
  std::vector<std::uint32_t> list;
  if (no_fat_chain) {
    // The run first, first + 1, ... of the clusters the length needs, held
    // to the heap, the directory limit and the end of the source before
    // anything is allocated: the length is an on-disk 64-bit value.
    const std::uint64_t k = std::max<std::uint64_t>(
        1, length ? clusters_for_length(*length, volume.cluster_size()) : 1);
    const std::uint64_t lo = std::max<std::uint64_t>(first, 2);
    const std::uint64_t hi = std::min<std::uint64_t>(
        {std::uint64_t{first} + k, std::uint64_t{volume.cluster_count()} + 2, 0x100000000});
    if (lo < hi) {
      // A run that starts beyond the source keeps its first cluster, whose
      // read then reports the failure.
      const std::uint64_t readable_end = volume.readable_cluster_end();
      const std::uint64_t in_source = readable_end > lo ? readable_end - lo : 1;
      const std::uint64_t count = std::min({hi - lo, limit, in_source});
      list.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t c = lo; c < lo + count; ++c) list.push_back(static_cast<std::uint32_t>(c));
    }
  } else {
    auto chain = follow_exfat_chain(volume, first, limit);
    if (chain) {
      list = std::move(*chain);
    } else {
      list.push_back(first);
    }
    if (list.size() > limit) list.resize(static_cast<std::size_t>(limit));
  }
  if (list.empty()) return std::unexpected(ExFatError::malformed("empty directory chain"));
  return list;
}

bool holds_end_entry(std::span<const std::uint8_t> bytes) {
  for (std::size_t p = 0; bytes.size() - p >= ENTRY_SIZE; p += ENTRY_SIZE) {
    if (bytes[p] == 0) return true;
  }
  return false;
}

}  // namespace

ExFatResult<ExFatDirectory> read_exfat_directory(const ExFatVolume& volume,
                                                 std::uint32_t first_cluster, bool no_fat_chain,
                                                 std::optional<std::uint64_t> data_length,
                                                 std::uint64_t* cluster_budget) {
  auto clusters = directory_clusters(volume, first_cluster, no_fat_chain, data_length);
  if (!clusters) return std::unexpected(clusters.error());
  std::vector<std::uint32_t>& list = *clusters;
  if (cluster_budget && list.size() > *cluster_budget) {
    if (*cluster_budget == 0)
      return std::unexpected(
          ExFatError::unsupported("directory reads of the walk exceed its cluster budget"));
    list.resize(static_cast<std::size_t>(*cluster_budget));
  }
  const std::uint64_t cs = volume.cluster_size();
  const bool batched = cs <= DIRECTORY_BATCH_MAX_CLUSTER;
  const std::size_t per_batch =
      batched ? static_cast<std::size_t>(std::max<std::uint64_t>(1, DIRECTORY_BATCH_BYTES / cs))
              : 1;
  const zephrin::block::BlockSource& source = *volume.source;

  std::vector<std::uint8_t> buffer;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = i + 1;
    if (batched) {
      while (j < list.size() && j - i < per_batch &&
             std::uint64_t{list[j]} == std::uint64_t{list[j - 1]} + 1) {
        ++j;
      }
    }
    const std::uint32_t c = list[i];
    if (!volume.in_heap(c)) return std::unexpected(outside_heap(c));
    const auto offset = volume.cluster_offset(c);
    if (!offset) return std::unexpected(ExFatError::integer_overflow());
    const std::size_t at = buffer.size();
    buffer.resize(at + (j - i) * static_cast<std::size_t>(cs));
    if (!zephrin::block::read_exact_into(source, *offset, std::span(buffer).subspan(at))) {
      // One bad sector costs the batch only its first cluster.
      buffer.resize(at + static_cast<std::size_t>(cs));
      if (auto r = zephrin::block::read_exact_into(source, *offset, std::span(buffer).subspan(at));
          !r) {
        return std::unexpected(r.error());
      }
      j = i + 1;
    }
    if (cluster_budget) *cluster_budget -= j - i;
    i = j;
    if (holds_end_entry(std::span(buffer).subspan(at))) break;
  }

  ExFatDirectory dir = parse_exfat_directory(buffer, 0);
  for (ExFatFileEntry& f : dir.files) {
    const std::uint64_t p = f.entry_offset;
    const std::uint32_t c = list[static_cast<std::size_t>(p / cs)];
    if (!volume.in_heap(c)) return std::unexpected(outside_heap(c));
    const auto base = volume.cluster_offset(c);
    const auto absolute = base ? kld::base::checked_add(*base, p % cs) : std::nullopt;
    if (!absolute) return std::unexpected(ExFatError::integer_overflow());
    f.entry_offset = *absolute;
  }
  return dir;
}

}  // namespace zephrin::exfat
