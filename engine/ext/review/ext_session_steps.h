// Saving and restoring an EXT review: the claim is written only after the
// evidence was rebuilt from the very image and found unchanged, through the
// pinned publication path on another disk; a restore reads a claim from
// another disk, proves it names this image, and rebuilds the evidence it
// binds. Both re-check the source and the place between their stages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/review/ext_session.h"
#include "engine/sources/scan_control.h"

namespace kld::engine::ext {

// A review as the command layer holds it.
struct ExtReview {
  SourceSpec source;
  std::string evidence_digest;
  ExtPartitionSelection partition;
};

struct ExtRestoredReview {
  ExtScanIndex index;
  // The digest of the rebuilt evidence as this program writes it (lower
  // case), never the claim's text: a claim in capitals restores a review
  // that can be saved again.
  std::string evidence_digest;
  SourceSpec source;
  ExtPartitionSelection partition;
};

// The lane instance of saving: the evidence rebuilt and bound must be the
// review's digest byte for byte.
std::expected<void, std::string> ext_session_evidence_op(const ScanControlPtr& control,
                                                         const SourceSpec& spec,
                                                         ExtPartitionSelection partition,
                                                         std::string_view stored_digest);
// The lane instance of restoring: the claim's backing first, then the
// evidence rebuilt and bound, equal to the claim's digest but for case.
std::expected<ExtRestoredReview, std::string> ext_backing_reference_op(
    const ScanControlPtr& control, const SourceSpec& spec, ExtPartitionSelection partition,
    const SessionClaim& claim);

std::expected<ExtSessionReceipt, std::string> write_ext_session(
    const ExtReview& review, std::string_view folder, const DiskSet& destination,
    const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

std::expected<ExtRestoredReview, std::string> restore_ext_session(
    const SourceSpec& source, std::string_view session_path, const DiskSet& location_disks,
    const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine::ext
