// Partition-table detection and opening a partition as a window of its
// source.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/block/slice.h"
#include "zephrin/volume/partition.h"

namespace zephrin::volume {

// Ceiling on the overlap findings listed for one table; the states of all
// overlapping entries are still marked. Without it a hostile GPT of 131,072
// identical entries would yield billions of findings.
inline constexpr std::size_t MAX_OVERLAP_FINDINGS = 4096;

// Reads LBA 0 and, where present, the GPT headers, entry arrays and EBR
// chains. Damage becomes findings; only read failures, a source shorter than
// one sector and overflow in partition geometry are errors.
VolumeResult<PartitionTable> detect_partition_table(const zephrin::block::BlockSource& source);

// Marks entries past the end (OutOfBounds) and overlapping pairs (Suspect),
// appending the findings.
void validate_partition_bounds(std::vector<PartitionEntry>& entries, std::uint64_t source_length,
                               std::vector<VolumeWarning>& warnings);

// The partition as a window of the shared source, clamped to its end.
zephrin::block::BlockResult<std::shared_ptr<zephrin::block::SliceSource>> open_partition(
    const PartitionEntry& entry, zephrin::block::SharedSource source);

}  // namespace zephrin::volume
