// The proof that a saved session's source is the scanned one before any
// cached entry points at content again: once when the session is reopened
// (the exact disk reservation, then the full reconnect that rebuilds every
// entry), and whenever a feature needs the bytes of one stored row later.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/cache/cache_revalidate.h"
#include "engine/scan/scan_volumes.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr const char* MISSING_DISK_RESERVATION = "Missing source disk reservation";
inline constexpr const char* PARTITION_GONE = "Original partition is no longer present";

// What the reopen knows of an opened, validated cache.
struct ReopenedCache {
  std::uint32_t version = 0;
  SourceSpec spec;
  std::uint64_t entry_count = 0;
  // One more pass over its entries.
  CachedEntryPass entries;
};

// Refuses the journal schemas and any reservation other than exactly the
// source's disks, sets the kind's verified-reconnect flag on a copy of the
// SourceSpec, and reconnects; the rebuilt rows in entry order, or why not.
std::expected<std::vector<store::CandidateEntry>, std::string> check_reopened_source(
    const ReopenedCache& cache, const DiskSet& reserved, const ScanControlPtr& control,
    const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

// A reader over the volume of one stored row, once its source is proven
// unchanged: the whole source for "Volume" and "RAW source", else the
// partition found again at the row's base under the row's label.
std::expected<zephrin::block::SharedSource, std::string> reverify_cached_source(
    const store::CandidateEntry& row, const ScanControlPtr& control, const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
