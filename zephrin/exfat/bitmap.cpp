#include "zephrin/exfat/bitmap.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/block/read.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

std::uint64_t ExFatBitmap::known_indexes() const {
  return std::min<std::uint64_t>(cluster_count, std::uint64_t{bytes.size()} * 8);
}

std::optional<bool> ExFatBitmap::allocated(std::uint64_t c) const {
  if (c < 2 || c - 2 >= known_indexes()) return std::nullopt;
  const std::uint64_t i = c - 2;
  return ((bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1) != 0;
}

std::uint64_t ExFatBitmap::count_set(std::uint64_t first, std::uint64_t count) const {
  std::uint64_t set = 0;
  std::uint64_t i = first;
  const std::uint64_t end = first + count;
  // Leading bits up to a byte boundary, whole bytes, then the tail.
  while (i < end && i % 8 != 0) {
    set += (bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1;
    ++i;
  }
  while (end - i >= 64) {
    const auto word = kld::base::fixed<8>(bytes, static_cast<std::size_t>(i / 8));
    if (!word) break;
    set += static_cast<std::uint64_t>(std::popcount(word->le64<0>()));
    i += 64;
  }
  while (end - i >= 8) {
    set += static_cast<std::uint64_t>(std::popcount(bytes[static_cast<std::size_t>(i / 8)]));
    i += 8;
  }
  while (i < end) {
    set += (bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1;
    ++i;
  }
  return set;
}

ClusterState exfat_cluster_state(const ExFatVolume& volume, std::uint64_t cluster) {
  if (!volume.bitmap) return ClusterState::Unknown;
  auto bit = volume.bitmap->allocated(cluster);
  if (!bit) return ClusterState::Unknown;
  return *bit ? ClusterState::Allocated : ClusterState::Free;
}

ClusterCounts count_exfat_clusters(const ExFatBitmap& bitmap, std::uint64_t first,
                                   std::uint64_t count) {
  const std::uint64_t lo = std::max<std::uint64_t>(first, 2);
  const std::uint64_t hi =
      std::min<std::uint64_t>(kld::base::saturating_add(first, count), bitmap.known_indexes() + 2);
  if (lo >= hi) return {0, 0, count};
  const std::uint64_t known = hi - lo;
  const std::uint64_t allocated = bitmap.count_set(lo - 2, known);
  return {known - allocated, allocated, count - known};
}

std::vector<zephrin::fs::Extent> exfat_free_extents(const ExFatVolume& volume) {
  using zephrin::fs::Extent;
  const std::uint64_t cs = volume.cluster_size();
  const std::uint64_t heap = volume.boot.cluster_heap_offset_bytes;
  const std::uint64_t total = volume.cluster_count();
  auto extent = [&](std::uint64_t s, std::uint64_t e) {
    return Extent{kld::base::saturating_add(kld::base::saturating_mul(s, cs), heap),
                  kld::base::saturating_mul(e - s, cs)};
  };
  std::vector<Extent> out;
  const std::uint64_t mapped = volume.bitmap ? volume.bitmap->known_indexes() : 0;
  std::uint64_t i = 0;
  while (i < mapped) {
    const auto& b = volume.bitmap->bytes;
    // Whole allocated bytes are passed over at once.
    if (i % 8 == 0 && mapped - i >= 8 && b[static_cast<std::size_t>(i / 8)] == 0xFF) {
      i += 8;
      continue;
    }
    if ((b[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1) {
      ++i;
      continue;
    }
    const std::uint64_t s = i;
    while (i < mapped) {
      if (i % 8 == 0 && mapped - i >= 8 && b[static_cast<std::size_t>(i / 8)] == 0) {
        i += 8;
        continue;
      }
      if ((b[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1) break;
      ++i;
    }
    if (i < mapped) {
      out.push_back(extent(s, i));
    } else {
      // The free run reaches the end of the bitmap and joins the clusters
      // beyond it, which count as unallocated too.
      out.push_back(extent(s, total));
      return out;
    }
  }
  if (mapped < total) out.push_back(extent(mapped, total));
  return out;
}

ExFatResult<ExFatBitmap> load_exfat_bitmap(const ExFatVolume& volume, std::uint32_t first_cluster,
                                           std::uint64_t data_length) {
  if (data_length > MAX_BITMAP_BYTES) {
    return std::unexpected(ExFatError::unsupported("allocation bitmap too large"));
  }
  const std::uint64_t cs = volume.cluster_size();
  const std::uint64_t n = clusters_for_length(data_length, volume.cluster_size());
  std::vector<std::uint32_t> clusters;
  auto chain = follow_exfat_chain(volume, first_cluster, n);
  if (chain && chain->size() == n) {
    clusters = std::move(*chain);
  } else {
    clusters.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
      clusters.push_back(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{first_cluster} + k, 0xFFFFFFFF)));
    }
  }
  const zephrin::block::BlockSource& source = *volume.source;
  ExFatBitmap bitmap;
  bitmap.cluster_count = volume.cluster_count();
  // The bytes can only come from the source, so the source bounds them.
  bitmap.bytes.reserve(static_cast<std::size_t>(std::min(data_length, source.len())));
  std::uint64_t remaining = data_length;
  for (std::uint32_t c : clusters) {
    if (remaining == 0) break;
    if (!volume.in_heap(c)) {
      return std::unexpected(
          ExFatError::malformed(fmt::format("cluster {} is outside the heap", c)));
    }
    const auto offset = volume.cluster_offset(c);
    if (!offset) return std::unexpected(ExFatError::integer_overflow());
    const std::uint64_t take = std::min(cs, remaining);
    if (*offset > source.len() || take > source.len() - *offset) {
      return std::unexpected(
          zephrin::block::BlockError::out_of_bounds(*offset, take, source.len()));
    }
    const std::size_t at = bitmap.bytes.size();
    bitmap.bytes.resize(at + static_cast<std::size_t>(take));
    if (auto r = zephrin::block::read_exact_into(
            source, *offset, std::span(bitmap.bytes).subspan(at, static_cast<std::size_t>(take)));
        !r) {
      return std::unexpected(r.error());
    }
    remaining -= take;
  }
  return bitmap;
}

}  // namespace zephrin::exfat
