// Reading one exFAT directory from the volume into memory.
#pragma once

#include <cstdint>
#include <optional>

#include "zephrin/exfat/entries.h"
#include "zephrin/exfat/exfat_error.h"

namespace zephrin::exfat {

struct ExFatVolume;

inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 67'108'864;
inline constexpr std::uint64_t DIRECTORY_BATCH_BYTES = 1'048'576;
inline constexpr std::uint64_t DIRECTORY_BATCH_MAX_CLUSTER = 524'288;

// The directory from its first cluster (through the FAT, or as a run of
// `data_length` bytes when no_fat_chain), read up to its end entry; the file
// entries carry absolute volume offsets. With `cluster_budget`, at most that
// many clusters are read and the count read is taken from it (the tree walk
// bounds all its reads so).
ExFatResult<ExFatDirectory> read_exfat_directory(const ExFatVolume& volume,
                                                 std::uint32_t first_cluster, bool no_fat_chain,
                                                 std::optional<std::uint64_t> data_length,
                                                 std::uint64_t* cluster_budget = nullptr);

}  // namespace zephrin::exfat
