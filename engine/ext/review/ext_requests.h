// EXT review requests: the selection that names one reviewed row, the
// preview and recovery requests with their mode, consent and bounds, the two
// refusal wrappers, and the guards the review, session and recovery steps
// run first and between stages. All checks are pure and answer the first
// refusal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_writer.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"

namespace kld::engine::ext {

enum class ExtReadMode : std::uint8_t { Current, DigestVerified, UnverifiedSalvage };
inline constexpr std::array<std::string_view, 3> EXT_READ_MODE_TEXTS = {"Current", "DigestVerified",
                                                                        "UnverifiedSalvage"};
std::string_view ext_read_mode_text(ExtReadMode m);
std::optional<ExtReadMode> ext_read_mode_from_text(std::string_view text);

struct ExtPreviewSelection {
  std::string evidence_digest;
  std::string row_id;
};

// {"evidence_digest","row_id"}, as the admission verdict and the recovery
// receipt carry it.
void write_json(JsonOut& o, const ExtPreviewSelection& s);

struct ExtPreviewRequest {
  ExtPreviewSelection selection;
  std::string observation_id;
  ExtReadMode mode = ExtReadMode::Current;
  std::string logical_offset;
  std::uint32_t length = 0;
  std::optional<std::string> expected_sha256;
  bool acknowledge_unverified = false;
};

struct ExtRecoverRequest {
  ExtPreviewSelection selection;
  std::string observation_id;
  ExtReadMode mode = ExtReadMode::Current;
  std::uint32_t logical_bytes = 0;
  std::optional<std::string> expected_sha256;
  bool acknowledge_unverified = false;
};

inline constexpr std::string_view EXT_ROW_ID_PREFIX = "ext-evidence-v1:";
inline constexpr std::size_t EXT_ROW_ID_MAX = 200;
inline constexpr std::uint32_t EXT_PREVIEW_LENGTH_MAX = 65'536;
inline constexpr std::uint32_t EXT_RECOVER_BYTES_MAX = 8'388'608;

// "EXT preview refused: {}" and "EXT recovery/session refused: {}".
std::string ext_preview_refusal(std::string_view reason);
std::string ext_recovery_refusal(std::string_view reason);

using ExtCheck = std::expected<void, std::string>;

ExtCheck check_ext_evidence_selection(const ExtPreviewSelection& selection);
// The selection, then its digest against the review's (A-Z folded).
ExtCheck check_evidence_binding(std::string_view review_digest,
                                const ExtPreviewSelection& selection);
ExtCheck check_ext_preview_request(const ExtPreviewRequest& request);
ExtCheck check_ext_recover_request(const ExtRecoverRequest& request);
// Decimal digits only, no sign, no leading zero but "0" itself, at most
// 2^64 - 1.
std::expected<std::uint64_t, std::string> parse_logical_offset(std::string_view text);
// The stored record of a review against what its source id names now.
ExtCheck check_registered_source(const SourceSpec& stored, const SourceSpec& registered);
ExtCheck check_ext_cancel(const ScanControl& control);
// The run control, the source re-proven, and its physical-disk set again.
ExtCheck check_ext_source(const SourceSpec& spec, const ScanControlPtr& control);

}  // namespace kld::engine::ext
