// The full reconnect of a reopened session cache: the source is opened again,
// its identity proven from its bytes before anything cached is used, its
// volumes rebuilt as views, and the cached entries imported against them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/scan/scan_volumes.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/object_id.h"
#include "zephrin/volume/partition.h"

namespace kld::engine {

// ("Volume", none), ("Partition {index}", start) or ("RAW source", none).
using VolumeKey = std::pair<std::string, std::optional<std::uint64_t>>;
using VolumeViews = std::map<VolumeKey, zephrin::block::SharedSource>;

// Cache versions that are never reconnected here.
inline constexpr std::uint32_t USN_VERIFIED_CACHE_VERSION = 8;
inline constexpr std::uint32_t USN_ARCHIVE_CACHE_VERSION = 7;

// The session cache's side of the reconnect: its entries, re-read and
// re-checked against the views, go into its own list.
class CachedEntryImport {
 public:
  virtual ~CachedEntryImport() = default;
  // Room for `count` entries at once; false when memory is short.
  virtual bool reserve(std::uint64_t count) = 0;
  virtual std::expected<void, std::string> import(const ScanControlPtr& control,
                                                  const SourceSpec& spec,
                                                  const VolumeViews& views) = 0;
};

// The views of a source read through `reader`: the whole source as "Volume"
// when it holds a file system (or is a volume), else one per primary
// partition, else the whole source as "RAW source".
VolumeViews build_volume_views(const zephrin::block::SharedSource& reader,
                               zephrin::fs::FileSystemKind kind, bool volume,
                               const VolumeProbes& probes);

// Works on its own copy of the SourceSpec; on success the import holds the
// entries. The fingerprint (or the samples) must match before any entry is
// imported, and the source's disks must equal the recorded ones before and
// after.
std::expected<void, std::string> reconnect_cached_source(
    std::uint32_t cache_version, SourceSpec spec, const ScanControlPtr& control,
    std::uint64_t entry_count, CachedEntryImport& import, const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
