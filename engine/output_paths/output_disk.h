// The physical disks under a folder the program writes to (recovered files,
// session caches, acquisition images), judged by its nearest existing
// ancestor when it does not exist yet, and the check that keeps the configured
// session-cache folder off the source's disks.
//
// A folder in memory (tmpfs, ramfs) has no disk to reserve: that is its own
// answer, never read as "another disk"; a folder whose disks cannot be told
// is refused with the topology's text.
#pragma once

#include <string_view>
#include <type_traits>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_error.h"
#include "platform/disk_topology.h"

namespace kld::engine {

using kld::platform::DiskTopology;

// The disks of the nearest existing ancestor of `folder` (the folder itself
// when it exists), followed through links: the empty set when it is in
// memory, "Output folder is unavailable" when none exists, else the
// system's or the topology's text.
BackingResult<DiskSet> output_folder_disk_set(
    std::string_view folder, const DiskTopology& topology = kld::platform::system_disk_topology());

// The reservation of those disks: `lock` reserves a disk set (the run
// control's lock_physical_disk, bound to the reservation it may share) and
// answers std::expected<Reservation, std::string>. A folder in memory has
// nothing to reserve: an empty reservation, `lock` not called.
template <class LockFn>
auto output_folder_disk(std::string_view folder, LockFn&& lock,
                        const DiskTopology& topology = kld::platform::system_disk_topology())
    -> std::invoke_result_t<LockFn&, const DiskSet&> {
  using Result = std::invoke_result_t<LockFn&, const DiskSet&>;
  auto disks = output_folder_disk_set(folder, topology);
  if (!disks) return std::unexpected(disks.error().message());
  if (disks->empty()) return Result(typename Result::value_type{});
  return lock(*disks);
}

// "Configured cache overlaps the source physical disk. Choose a different
// disk in Settings." when the cache folder's disks meet the source's;
// nothing is reserved.
BackingResult<void> check_cache_location(
    const DiskSet& source_disks, std::string_view cache_folder,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
