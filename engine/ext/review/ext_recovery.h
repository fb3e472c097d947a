// What an EXT recovery writes and answers: the output name of one selection,
// observation and kind of output; the salvage bundle of individually hashed
// historical segments; the receipt; and the publication of the payload
// through the pinned output place.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/review/ext_output.h"
#include "engine/ext/review/ext_requests.h"

namespace kld::engine::ext {

inline constexpr std::size_t SALVAGE_BUNDLE_LIMIT = 33'554'432;
inline constexpr std::size_t RECEIPT_LIMIT = 32'505'856;

enum class ExtRecoveryOutcome : std::uint8_t {
  CurrentCopy,
  DigestMatchedCopy,
  UnverifiedBundle,
  NoContent,
};
inline constexpr std::array<std::string_view, 4> EXT_RECOVERY_OUTCOME_TEXTS = {
    "CurrentCopy", "DigestMatchedCopy", "UnverifiedBundle", "NoContent"};

// 24 lowercase hex digits of the tagged digest of the lower-case evidence
// digest, the row id as given and the lower-case observation id.
std::expected<std::string, std::string> ext_output_name_id(const ExtPreviewSelection& selection,
                                                           std::string_view observation_id);
// The file a producing outcome is written as; none for NoContent.
std::optional<std::string> ext_output_file_name(ExtRecoveryOutcome outcome, std::string_view id);

// One historical segment as the content read returns it.
struct SalvageSegmentInput {
  std::uint64_t logical_offset = 0;
  std::span<const std::uint8_t> bytes;
  std::string sha256;
  bool unverified = false;
};

// What the read's report accounts for the salvage.
struct SalvageAccounting {
  std::uint64_t verified_bytes = 0;
  std::uint64_t unverified_bytes = 0;
  bool digest_coverage_complete = false;
};

// The segments in order, each non-empty, unverified, after the one before,
// inside the file and hashing to its recorded digest, and the report's
// accounting agreeing with them; answers the sum of their lengths. `budget`
// runs before each segment.
std::expected<std::uint64_t, std::string> check_salvage_segments(
    std::span<const SalvageSegmentInput> segments, std::uint64_t logical_bytes,
    const SalvageAccounting& accounting, const ExtGuard& budget);

// The bundle document; `evidence_json` is the read report's canonical JSON.
std::expected<std::string, std::string> write_salvage_bundle(
    const ExtPreviewSelection& selection, std::string_view observation_id,
    std::string_view evidence_json, std::span<const SalvageSegmentInput> segments);

struct ExtRecoveryReceipt {
  ExtRecoveryOutcome outcome = ExtRecoveryOutcome::NoContent;
  ExtPreviewSelection selection;
  std::string observation_id;
  ExtReadMode mode = ExtReadMode::Current;
  std::uint64_t logical_bytes = 0;
  std::uint64_t returned_bytes = 0;
  std::optional<std::string> path;
  std::uint64_t stored_bytes = 0;
  std::optional<std::string> output_sha256;
  std::optional<std::string> historical_json;  // the read report's canonical JSON
};

// The receipt's object: "stored_bytes" a decimal text, "historical" the read
// report's canonical JSON as it was kept, or null.
void write_json(JsonOut& o, const ExtRecoveryReceipt& receipt);
std::expected<std::string, std::string> write_recovery_receipt(const ExtRecoveryReceipt& receipt);

// Measures the receipt, runs the reservation guard, and publishes a
// non-empty payload under the location's name with the guard before every
// chunk; the receipt then names the file.
std::expected<ExtRecoveryReceipt, std::string> publish_ext_receipt(
    ExtRecoveryReceipt receipt, std::span<const std::uint8_t> payload,
    const ExtOutputLocation& output, const DiskSet& destination, const ExtGuard& reservation,
    const DiskTopology& topology = kld::platform::system_disk_topology());

}  // namespace kld::engine::ext
