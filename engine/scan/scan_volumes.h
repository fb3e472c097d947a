// The volumes of a source as a scan and a reconnect see them: the whole
// source when it holds a file system (or is a volume), else each primary
// partition in table order, else the whole source as raw space.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/probe.h"
#include "zephrin/volume/partition.h"

namespace kld::engine {

struct ScanVolume {
  std::string label;        // "Volume", "Partition {index}" or "RAW source"
  std::uint64_t start = 0;  // byte offset in the source
  bool partition = false;   // a table entry (its start is part of its key)
  zephrin::block::SharedSource reader;
  // The indexes of later entries that name this one's start and length: the
  // range is walked and carved once, its rows listed under this entry.
  std::vector<std::uint32_t> same_range;
};

// What the volumes are found with: the rule that picks the partition
// entries to open (the session cache's, handed in from above).
struct VolumeProbes {
  std::function<const zephrin::volume::PartitionEntry*(
      std::span<const zephrin::volume::PartitionEntry>, std::size_t&)>
      next_primary_partition;
};

// Entries that fail to open are left out; a failed table detection yields
// no entries. An entry whose start and length an earlier listed entry already
// names is not listed again but noted on that entry.
std::vector<ScanVolume> list_scan_volumes(const zephrin::block::SharedSource& reader,
                                          zephrin::fs::FileSystemKind kind, bool volume,
                                          const VolumeProbes& probes);

// The phase message naming the entries that share a volume's range, e.g.
// "Partition 1 · partitions 2-4000 name the same range; scanned once here".
std::string same_range_message(const ScanVolume& volume);

}  // namespace kld::engine
