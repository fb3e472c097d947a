// Registration of an image or Split RAW source: the command body opens the
// chosen backing, reserves the disks that hold it and hands both here; the
// backing and the reservation are proven once more, the descriptor derived,
// and the SourceSpec under which the source is registered returned with the
// session flag of its kind set, so it opens at once. The caller keeps the
// reservations for as long as the source stays registered.
#pragma once

#include "engine/source_records/source_spec.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/source_open.h"
#include "engine/sources/split_inventory.h"

namespace kld::engine {

SourceResult<SourceSpec> prepare_ewf_source(
    ImageBacking backing, const DiskSet& reserved, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<SourceSpec> prepare_vhd_source(
    ImageBacking backing, const DiskSet& reserved, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<SourceSpec> prepare_vhdx_source(
    ImageBacking backing, const DiskSet& reserved, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<SourceSpec> prepare_vmdk_source(
    ImageBacking backing, const DiskSet& reserved, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());
SourceResult<SourceSpec> prepare_split_source(
    SplitSegmentSet set, const DiskSet& reserved, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
