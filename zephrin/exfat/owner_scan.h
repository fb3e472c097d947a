// The strict census of live exFAT files and the clusters they own, for the
// owner index. It runs only on a volume whose boot region and system
// structures are in order, validates every set it accepts, refuses shared
// clusters and works within fixed budgets; whatever is doubtful is rejected
// and counted.
#pragma once

#include <cstdint>
#include <string_view>

#include "zephrin/fs/owner_index.h"

namespace zephrin::exfat {

struct ExFatVolume;

inline constexpr std::uint64_t OWNER_SCAN_MAX_ENTRIES = 512;
inline constexpr std::uint64_t OWNER_SCAN_CLUSTER_BUDGET = 65'536;
inline constexpr std::uint64_t OWNER_SCAN_MAX_BITMAP_BYTES = 4'194'304;
inline constexpr std::uint64_t OWNER_SCAN_MAX_UPCASE_BYTES = 131'072;
// Directories found below this depth are not read.
inline constexpr std::uint32_t OWNER_SCAN_MAX_DEPTH = 31;

// Never fails: every failure is a rejection in the report. `stop` returning
// true ends the scan early.
zephrin::fs::DirectoryOwnerScan scan_exfat_owners(const ExFatVolume& volume, std::uint64_t limit,
                                                  const zephrin::fs::StopPredicate& stop);

// Control characters (U+0000-U+001F, U+007F-U+009F) and " * / : < > ? \ |.
bool has_forbidden_name_char(std::string_view name);

}  // namespace zephrin::exfat
