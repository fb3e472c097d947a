/*
 * Splits a source into the volumes to be scanned and words the message for table entries that
 * share a range. A known file system or the volume flag settles the matter with one entry for the
 * whole source; otherwise the partition table is walked. If that yields nothing, the whole source
 * is returned as raw space, so the list is never empty. Repeats met during the walk collect in
 * same_range, from which same_range_message builds its text.
 */
#include "engine/scan/scan_volumes.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "zephrin/volume/detect.h"

namespace kld::engine {

std::vector<ScanVolume> list_scan_volumes(const zephrin::block::SharedSource& reader,
                                          zephrin::fs::FileSystemKind kind, bool volume,
                                          const VolumeProbes& probes) {
  std::vector<ScanVolume> volumes;
  if (kind != zephrin::fs::FileSystemKind::Unknown || volume) {
    volumes.push_back({"Volume", 0, false, reader, {}});
    return volumes;
  }
  if (auto table = zephrin::volume::detect_partition_table(*reader)) {
    const std::span<const zephrin::volume::PartitionEntry> entries = table->entries;
    // Passed by reference as the cursor of the walk: next_primary_partition has to move it on, or
    // the loop would see the same entry again.
    std::size_t position = 0;
    // A table may name one range many times over; each is one volume.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> listed;
    while (const auto* entry = probes.next_primary_partition(entries, position)) {
      const auto range = std::pair{entry->offset, entry->length};
      if (auto seen = listed.find(range); seen != listed.end()) {
        volumes[seen->second].same_range.push_back(entry->index);
        continue;
      }
      auto slice = zephrin::volume::open_partition(*entry, reader);
      if (!slice) continue;
      // Recorded only after a successful open, so a later entry with the same range gets its own
      // try if this one fails. The value is the index the next push_back fills; an index stays
      // valid when the vector grows.
      listed.emplace(range, volumes.size());
      volumes.push_back({fmt::format("Partition {}", entry->index),
                         entry->offset,
                         true,
                         zephrin::block::SharedSource(std::move(*slice)),
                         {}});
    }
  }
  // This also covers a table in which no entry could be opened.
  if (volumes.empty()) volumes.push_back({"RAW source", 0, false, reader, {}});
  return volumes;
}

std::string same_range_message(const ScanVolume& volume) {
  // Runs of consecutive indexes are written as "first-last".
  std::string list;
  const auto& n = volume.same_range;
  // Each pass consumes one run: for 2, 3, 4, 7 the first moves j to the 4 and writes "2-4", the
  // second writes "7", giving "2-4, 7".
  for (std::size_t i = 0; i < n.size();) {
    std::size_t j = i;
    while (j + 1 < n.size() && n[j + 1] == n[j] + 1) ++j;
    if (!list.empty()) list += ", ";
    list += j == i ? fmt::format("{}", n[i]) : fmt::format("{}-{}", n[i], n[j]);
    i = j + 1;
  }
  // Whole sentences, so that each can be translated as it stands.
  return n.size() == 1
             ? fmt::format("{} \u00b7 partition {} names the same range; scanned once here",
                           volume.label, list)
             : fmt::format("{} \u00b7 partitions {} name the same range; scanned once here",
                           volume.label, list);
}

}  // namespace kld::engine
