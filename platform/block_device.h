// Size and sector queries on an open block device.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file.h"

namespace kld::platform {

// BLKGETSIZE64 for a block device, the file size for a regular file (test
// trees use regular files as devices); nullopt for anything else or when the
// query fails.
std::optional<std::uint64_t> device_length(const ReadOnlyFile& file);

struct SectorSizes {
  std::optional<std::uint32_t> logical;   // BLKSSZGET
  std::optional<std::uint32_t> physical;  // BLKPBSZGET
};

// Sector sizes as the kernel reports them; both absent when the handle is
// not a block device or a query fails.
SectorSizes device_sector_sizes(const ReadOnlyFile& file);

// BLKALIGNOFF: the offset of the first naturally aligned sector; nullopt
// when the handle is not a block device or the query fails.
std::optional<std::uint64_t> device_alignment_offset(const ReadOnlyFile& file);

// The device numbers of an open block device (st_rdev); nullopt otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> device_numbers(const ReadOnlyFile& file);

}  // namespace kld::platform
