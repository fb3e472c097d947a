// Opening a managed acquisition image as a scan source: the name and folder
// checked, the map read and verified, both files proven to be the ones the
// map names, every rescued byte checked against its digest, and the image
// served through the map, rescued bytes only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"

namespace kld::engine {

// `disks` are the disks of the image's volume (the folder's recorded set
// must equal them). The SourceSpec carries the map's chain digest, so a map
// appended to afterwards no longer matches it.
std::expected<SourceSpec, std::string> open_managed_acquisition_image(
    std::string_view image_path, const DiskSet& disks, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
