// One EXT file recovered into a folder on another physical disk: the
// current file, a historical version that hashes to the digest the user
// gives, or a bundle of individually hashed historical segments. The read
// runs in the lane through the admission verdict only; nothing is written
// before the publication, which leaves at most the named partial behind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_recovery.h"
#include "engine/ext/review/ext_session_steps.h"

namespace kld::engine::ext {

struct ExtRecoveredStreams {
  ExtRecoveryReceipt receipt;
  std::vector<std::uint8_t> payload;  // empty: nothing to write
};

// Inside the lane, on the verified image of the review.
std::expected<ExtRecoveredStreams, std::string> recover_ext_streams(
    const ExtStepInputs& in, const ExtRecoverRequest& request);

std::expected<ExtRecoveryReceipt, std::string> recover_ext_file(
    const ExtReview& review, const ExtRecoverRequest& request, std::string_view folder,
    const DiskSet& destination, const ScanControlPtr& control,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine::ext
