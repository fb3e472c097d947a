// The guarded reconnect of a session saved with change-journal evidence: the
// live source must be the cached one under exactly the reserved disks, and a
// full rescan of its metadata and journal evidence must rediscover every
// cached entry unchanged and nothing else. Only then do the entries regain
// content access, each under its saved id.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "engine/cache/cache_import.h"
#include "engine/cache/cached_entry.h"
#include "engine/scan/scan_driver.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "platform/disk_topology.h"

namespace kld::engine {

inline constexpr const char* USN_SCHEMA_REQUIRED = "Verified USN schema 8 required";
inline constexpr const char* USN_RESERVATION_MISMATCH =
    "USN reconnect disk reservation does not match source";
inline constexpr const char* USN_DUPLICATE_IDENTITY = "Duplicate USN cached object identity";
inline constexpr const char* USN_EVIDENCE_CHANGED =
    "USN reconnect evidence changed or incomplete; metadata only";
inline constexpr const char* USN_TOPOLOGY_CHANGED = "USN reconnect source topology changed";
inline constexpr const char* USN_MISSING_CANDIDATE = "USN reconnect missing candidate";

// The copied header of a schema-8 cache, whole, with its entries: what the
// import of the cache gives.
using UsnVerifiedSession = UsnVerifiedImport;

// The cache validator over the header as it was saved and every entry, in
// order: the checks a load applies, once more.
std::expected<void, std::string> validate_usn_verified_session(const UsnVerifiedSession& session);

struct UsnReconnectSteps {
  // The cache validator over the header and every entry, in order.
  std::function<std::expected<void, std::string>(const UsnVerifiedSession&)> validate =
      validate_usn_verified_session;
  // The scan's surroundings, the journal steps among them.
  ScanEnvironment environment;
  const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology();
};

// The rebuilt rows, one per cached entry in entry order, or why not.
std::expected<std::vector<store::CandidateEntry>, std::string> reconnect_usn_verified_session(
    const UsnVerifiedSession& session, const DiskSet& reserved, const ScanControlPtr& control,
    const UsnReconnectSteps& steps);

}  // namespace kld::engine
