// The strict, budgeted scan that maps live files of an intact-looking FAT
// volume to the clusters they own.
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/fat/volume.h"
#include "zephrin/fs/owner_index.h"

namespace zephrin::fat {

using zephrin::fs::DirectoryOwnerScan;
using zephrin::fs::StopPredicate;

inline constexpr std::uint64_t OWNER_SCAN_MAX_SLOTS = 512;
inline constexpr std::uint64_t OWNER_SCAN_CHAIN_READS = 65'536;
inline constexpr std::uint64_t OWNER_SCAN_MAX_BYTES = 4'194'304;
inline constexpr std::uint64_t OWNER_SCAN_MAX_QUEUED = 512;
inline constexpr std::uint32_t OWNER_SCAN_MAX_DEPTH = 32;

// Never fails: refusals, read errors and budgets show as `skipped` and
// `incomplete`. `stop` is asked before each directory, around each region
// read, before each slot and before each cluster of a file.
DirectoryOwnerScan scan_fat_owners(const FatVolume& volume, std::uint64_t limit,
                                   const StopPredicate& stop);

// Whether a slot is the "." or ".." entry of a directory pointing at `cluster`.
bool matches_dot_entry(std::span<const std::uint8_t, 32> slot, std::string_view dots,
                       std::uint32_t cluster);

}  // namespace zephrin::fat
