// The guarded check with which a scan start re-verifies an image source, a
// managed acquisition image read through its map among them, and reserves
// its disks.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "engine/source_records/source_spec.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"

namespace kld::engine {

inline constexpr const char* CONFLICTING_MAPPED_DESCRIPTOR = "Conflicting mapped source descriptor";
inline constexpr const char* ACQUISITION_MAP_CHANGED =
    "Acquisition map changed; open the image again";
inline constexpr const char* IMAGE_SESSION_NEEDS_RECONNECT =
    "Image session requires verified reconnect";

// The verified SourceSpec (a managed image reopened through its map, or the spec
// with its disks bound) and the reservation of those disks. On any refusal
// nothing reserved here stays held.
std::expected<std::pair<SourceSpec, DiskReservation>, std::string> verify_mapped_image_source(
    SourceSpec spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
