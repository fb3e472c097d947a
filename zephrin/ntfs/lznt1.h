// LZNT1: the layout check of a compressed stream (with its identity digest)
// and the decoder of one compression unit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/ntfs/ntfs_error.h"
#include "zephrin/ntfs/runlist.h"

namespace zephrin::ntfs {

inline constexpr std::uint64_t LZNT1_MAX_RUNS = 262144;
inline constexpr std::uint64_t CLUSTERS_PER_UNIT = 16;

struct Lznt1Layout {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t allocated_clusters = 0;
  std::uint64_t physical_clusters = 0;
  bool sparse = false;
  bool operator==(const Lznt1Layout&) const = default;
};

// Proves that the runs and sizes form a readable LZNT1 layout on a volume of
// `volume_clusters` clusters, and digests them. Refusals are Unsupported
// "NTFS LZNT1: ...".
NtfsResult<Lznt1Layout> check_lznt1_layout(
    std::uint32_t cluster_size, std::uint64_t volume_clusters, std::span<const DataRun> runs,
    std::uint64_t data_size, std::uint64_t initialized_size, std::uint64_t allocated_size,
    std::uint64_t compressed_size, std::uint8_t compression_unit);

// Decodes the chunks of one unit into exactly `target` bytes.
NtfsResult<std::vector<std::uint8_t>> decode_lznt1_unit(std::span<const std::uint8_t> input,
                                                        std::uint64_t target,
                                                        std::uint64_t unit_size);

}  // namespace zephrin::ntfs
