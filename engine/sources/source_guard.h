// The guarded check with which a command body re-verifies a source and
// reserves its physical disks before it reuses it.
#pragma once

#include <expected>
#include <string>

#include "engine/source_records/source_spec.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"

namespace kld::engine {

// The continue check, the source's disks (source_physical_disks), their
// reservation (sharing `held`'s holds; none for a source in memory), and the
// continue check again; a cancel after the reservation drops it before
// answering.
std::expected<DiskReservation, std::string> verify_source_under_control(
    const SourceSpec& spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());
// The same in a chosen lock folder (tests).
std::expected<DiskReservation, std::string> verify_source_under_control(
    const SourceSpec& spec, const DiskReservation* held, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology, const std::string& lock_folder);

}  // namespace kld::engine
