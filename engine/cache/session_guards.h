// The guarded checks with which opening a saved session re-verifies its
// source and reserves its disks before any cached entry is reused.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/cache/cache_reverify.h"
#include "engine/cache/usn_reconnect.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "platform/disk_topology.h"

namespace kld::engine {

inline constexpr const char* VERIFIED_USN_SESSION_REQUIRED = "Verified USN session required";

// The cached entries that may be reused, with the reservation of the
// source's disks that proved them.
struct GuardedEntries {
  std::vector<store::CandidateEntry> entries;
  DiskReservation reservation;
};

// A verified change-journal session (schema 8): the source re-verified under
// `control`, then every entry rebuilt by a full journal rescan.
std::expected<GuardedEntries, std::string> verify_image_session(const UsnVerifiedSession& session,
                                                                const DiskReservation* held,
                                                                const ScanControlPtr& control,
                                                                const UsnReconnectSteps& steps);

// Any other session: the journal schemas are refused before the source is
// touched; otherwise the reopened source is proven the saved one.
std::expected<GuardedEntries, std::string> verify_usn_session(
    const ReopenedCache& cache, const DiskReservation* held, const ScanControlPtr& control,
    const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine
