// The image and Split RAW branches of opening, verifying and locating a
// source: for the first descriptor kind a SourceSpec carries, its session (open),
// its backing re-verified without reading image bytes (verify), or the disks
// of that re-verified backing. Each answers nothing for a SourceSpec without an
// image descriptor, so the caller goes on with a plain source.
#pragma once

#include <optional>

#include "engine/source_records/source_spec.h"
#include "engine/sources/held_path.h"
#include "engine/sources/source_open.h"
#include "platform/disk_topology.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

// E01, VMDK, VHDX, VHD, Split RAW: the accessor's identity text, the
// session text when the kind's flag is clear, or the opened session.
std::optional<SourceResult<zephrin::block::SharedSource>> open_image_kind(
    const SourceSpec& spec, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The same gates, then the backing re-verified (Split RAW: the inventory
// compared); the verified backing is dropped at once.
std::optional<SourceResult<void>> verify_image_kind(
    const SourceSpec& spec, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The disks of the re-verified backing of one kind; nothing when the SourceSpec
// has no descriptor of it. No session flag is asked.
SourceResult<std::optional<DiskSet>> ewf_backing_disks(
    const SourceSpec& spec, const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<std::optional<DiskSet>> vmdk_backing_disks(
    const SourceSpec& spec, const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<std::optional<DiskSet>> vhdx_backing_disks(
    const SourceSpec& spec, const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<std::optional<DiskSet>> vhd_backing_disks(
    const SourceSpec& spec, const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<std::optional<DiskSet>> split_backing_disks(
    const SourceSpec& spec, const DiskTopology& topology = kld::platform::system_disk_topology());

// The first kind that answers, in the order E01, VMDK, VHDX, VHD, Split RAW
// (Split RAW before VHD when `split_first`), its backing verified under
// `cancel`.
SourceResult<std::optional<DiskSet>> image_backing_disks(const SourceSpec& spec, bool split_first,
                                                         const CancelHook* cancel,
                                                         const DiskTopology& topology);

}  // namespace kld::engine
