#include "engine/scan/scan_volumes.h"

#include <fmt/format.h>

#include "zephrin/volume/detect.h"

namespace kld::engine {

std::vector<ScanVolume> list_scan_volumes(const zephrin::block::SharedSource& reader,
                                          zephrin::fs::FileSystemKind kind, bool volume,
                                          const VolumeProbes& probes) {
  std::vector<ScanVolume> volumes;
  if (kind != zephrin::fs::FileSystemKind::Unknown || volume) {
    volumes.push_back({"Volume", 0, false, reader});
    return volumes;
  }
  if (auto table = zephrin::volume::detect_partition_table(*reader)) {
    const std::span<const zephrin::volume::PartitionEntry> entries = table->entries;
    std::size_t position = 0;
    while (const auto* entry = probes.next_primary_partition(entries, position)) {
      auto slice = zephrin::volume::open_partition(*entry, reader);
      if (!slice) continue;
      volumes.push_back({fmt::format("Partition {}", entry->index), entry->offset, true,
                         zephrin::block::SharedSource(std::move(*slice))});
    }
  }
  if (volumes.empty()) volumes.push_back({"RAW source", 0, false, reader});
  return volumes;
}

}  // namespace kld::engine
