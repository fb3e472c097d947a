// The replies of the EXT metadata review: the evidence reply (read and
// restore), the admission reply, the preview range reply, and the replies of
// a saved session and of a recovered file. Each is one compact object whose
// nested records are written by the EXT records' own writers, the same ones
// that form the hashed evidence documents, so a record has one form in a
// reply and in a digest. The encoders write any size; the response limit is
// the callers'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/history/ext_read_report.h"
#include "engine/ext/review/ext_read_range.h"
#include "engine/ext/review/ext_recovery.h"
#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/review/ext_session.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/json/reply_writer.h"

namespace kld::app {

// The largest reply text the EXT commands send (32 MiB); the encoders
// themselves write any size.
inline constexpr std::size_t EXT_RESPONSE_LIMIT = 33'554'432;

struct ExtEvidenceReply {
  std::string_view source_id;
  std::string_view review_id;
  std::string_view evidence_digest;
  const engine::ext::ExtScanIndex& report;
};

struct ExtPreviewAdmissionReply {
  std::string_view source_id;
  std::string_view review_id;
  const engine::ext::ExtPreviewAdmission& admission;
};

// The current stream's range as read; every count but `requested_bytes` a
// decimal text.
struct ExtCurrentRange {
  std::string logical_bytes;
  std::string logical_offset;
  std::uint32_t requested_bytes = 0;
  std::string initialized_bytes_read;
  std::string logical_zero_bytes;
  bool complete_current_stream = false;
  std::string sha256;
};

// One segment of returned bytes, written as lowercase hex.
struct ExtPreviewSegment {
  std::uint64_t logical_offset = 0;
  std::string_view integrity;  // "Current", "DigestMatched" or "Unverified"
  std::string_view sha256;
  std::span<const std::uint8_t> bytes;
};

struct ExtPreviewRangeReply {
  std::string_view source_id;
  std::string_view review_id;
  const engine::ext::ExtPreviewAdmission& admission;
  std::uint8_t mode = 0;  // 0 Current, 1 DigestVerified, any other UnverifiedSalvage
  std::optional<ExtCurrentRange> current;
  const engine::ext::ExtContentReadEvidence* historical = nullptr;
  std::vector<ExtPreviewSegment> segments;
};

// The reply record of a preview read: the read's admission, its current
// range or historical report, and its segments, borrowed from `read`
// (which must outlive the record).
ExtPreviewRangeReply ext_preview_range_reply(std::string_view source_id,
                                             std::string_view review_id,
                                             engine::ext::ExtReadMode mode,
                                             const engine::ext::ExtPreviewRead& read);

// The "report" object: the evidence document's own writer.
engine::ReplyStatus encode_ext_evidence_report(engine::JsonOut& o,
                                               const engine::ext::ExtScanIndex& report);

engine::ReplyText encode_ext_evidence_reply(const ExtEvidenceReply& reply);
engine::ReplyText encode_ext_preview_admission(const ExtPreviewAdmissionReply& reply);
engine::ReplyText encode_ext_admission_reply(std::string_view source_id, std::string_view review_id,
                                             const engine::ext::ExtPreviewAdmission& admission);
engine::ReplyText encode_ext_preview_range_reply(const ExtPreviewRangeReply& reply);
engine::ReplyText encode_ext_review_session_reply(std::string_view source_id,
                                                  std::string_view review_id,
                                                  const engine::ext::ExtSessionReceipt& receipt);
engine::ReplyText encode_ext_recover_reply(std::string_view source_id, std::string_view review_id,
                                           const engine::ext::ExtRecoveryReceipt& receipt);

// The two EXT members written whole by their member writer: an inode's file
// layout (null when it has none) and the historical file-mapping summary
// (null when absent; a ring summary without one leaves the member out).
engine::ReplyStatus write_ext_layout_field(engine::ObjectWriter& w, std::string_view key,
                                           const std::optional<engine::ext::ExtInodeMapping>& layout);
engine::ReplyStatus write_file_mappings_field(
    engine::ObjectWriter& w, std::string_view key,
    const engine::ext::HistoricalFileMapping* mappings);

}  // namespace kld::app
