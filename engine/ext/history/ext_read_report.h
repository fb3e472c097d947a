// The report of one historical content read: what became of every requested
// byte of one journal version (matched, returned unverified, blocked, not
// attempted, discarded or unreadable), chunk by chunk and span by span, with
// the totals. Canonical JSON for the preview reply and the recovery receipt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_owner_index.h"

namespace kld::engine::ext {

enum class ExtHistoricalMode : std::uint8_t { DigestVerified, UnverifiedSalvage };
inline constexpr std::array<std::string_view, 2> EXT_HISTORICAL_MODE_TEXTS = {"DigestVerified",
                                                                              "UnverifiedSalvage"};
std::string_view ext_historical_mode_text(ExtHistoricalMode m);

enum class ExtChunkStatus : std::uint8_t {
  DigestMatched,
  DigestMismatch,
  Blocked,
  ReadFailure,
  UnverifiedComplete,
  UnverifiedPartial,
  UnverifiedUnavailable,
};
std::string_view ext_chunk_status_text(ExtChunkStatus s);

enum class ExtSpanStatus : std::uint8_t {
  DigestMatched,
  UnverifiedRead,
  BlockedAllocationConflict,
  BlockedUnknown,
  BlockedDataRevoke,
  NotAttemptedBlockedChunk,
  NotAttemptedAfterFailure,
  DiscardedDigestMismatch,
  DiscardedFailedChunk,
  ShortReadPrefixDiscarded,
  UnreadableShortSuffix,
  UnreadableIoRequest,
};
std::string_view ext_span_status_text(ExtSpanStatus s);

struct ExtReadSpan {
  std::uint64_t logical_offset = 0;
  std::uint64_t volume_offset = 0;
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  ExtHistoricalRangeState allocation_state = ExtHistoricalRangeState::Unknown;
  bool observed_data_revoke = false;
  ExtSpanStatus status = ExtSpanStatus::NotAttemptedBlockedChunk;
  std::optional<std::string> observed_sha256;  // UnverifiedRead spans only
};

struct ExtReadChunk {
  std::uint64_t logical_offset = 0;
  std::uint64_t length = 0;
  ExtChunkStatus status = ExtChunkStatus::Blocked;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> observed_sha256;  // a whole chunk read for its digest
  std::vector<ExtReadSpan> spans;
};

inline constexpr std::string_view CONTENT_READ_NOTE =
    "Requested logical byte evidence only. Unverified segments may be stale, unrelated or "
    "changed. Failed request intervals do not diagnose physical bad sectors. No original "
    "identity or recovery permission.";

struct ExtContentReadEvidence {
  std::string volume_uuid_hex;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  std::uint32_t sequence = 0;
  ExtHistoricalMode mode = ExtHistoricalMode::DigestVerified;
  ExtContentObservation observation;
  std::uint64_t logical_bytes = 0;
  std::uint64_t requested_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::uint64_t unverified_bytes = 0;
  std::uint64_t blocked_bytes = 0;
  std::uint64_t unreadable_request_bytes = 0;
  std::uint64_t discarded_bytes = 0;
  std::uint64_t not_attempted_bytes = 0;
  std::uint64_t not_requested_bytes = 0;
  bool complete_digest_coverage = false;
  bool complete_returned_coverage = false;
  bool historical_identity_proven = false;
  std::vector<ExtReadChunk> chunks;
  std::string_view note = CONTENT_READ_NOTE;
};

// The report counter a span's length goes to.
std::uint64_t& span_counter(ExtContentReadEvidence& report, ExtSpanStatus s);

void write_json(JsonOut& o, const ExtReadSpan& s);
void write_json(JsonOut& o, const ExtReadChunk& c);
void write_json(JsonOut& o, const ExtContentReadEvidence& r);

}  // namespace kld::engine::ext
