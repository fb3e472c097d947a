#include "engine/ext/history/ext_read_report.h"

namespace kld::engine::ext {

std::string_view ext_historical_mode_text(ExtHistoricalMode m) {
  return EXT_HISTORICAL_MODE_TEXTS[static_cast<std::size_t>(m)];
}

std::string_view ext_chunk_status_text(ExtChunkStatus s) {
  switch (s) {
    case ExtChunkStatus::DigestMatched:
      return "DigestMatched";
    case ExtChunkStatus::DigestMismatch:
      return "DigestMismatch";
    case ExtChunkStatus::Blocked:
      return "Blocked";
    case ExtChunkStatus::ReadFailure:
      return "ReadFailure";
    case ExtChunkStatus::UnverifiedComplete:
      return "UnverifiedComplete";
    case ExtChunkStatus::UnverifiedPartial:
      return "UnverifiedPartial";
    case ExtChunkStatus::UnverifiedUnavailable:
      return "UnverifiedUnavailable";
  }
  return "Blocked";
}

std::string_view ext_span_status_text(ExtSpanStatus s) {
  switch (s) {
    case ExtSpanStatus::DigestMatched:
      return "DigestMatched";
    case ExtSpanStatus::UnverifiedRead:
      return "UnverifiedRead";
    case ExtSpanStatus::BlockedAllocationConflict:
      return "BlockedAllocationConflict";
    case ExtSpanStatus::BlockedUnknown:
      return "BlockedUnknown";
    case ExtSpanStatus::BlockedDataRevoke:
      return "BlockedDataRevoke";
    case ExtSpanStatus::NotAttemptedBlockedChunk:
      return "NotAttemptedBlockedChunk";
    case ExtSpanStatus::NotAttemptedAfterFailure:
      return "NotAttemptedAfterFailure";
    case ExtSpanStatus::DiscardedDigestMismatch:
      return "DiscardedDigestMismatch";
    case ExtSpanStatus::DiscardedFailedChunk:
      return "DiscardedFailedChunk";
    case ExtSpanStatus::ShortReadPrefixDiscarded:
      return "ShortReadPrefixDiscarded";
    case ExtSpanStatus::UnreadableShortSuffix:
      return "UnreadableShortSuffix";
    case ExtSpanStatus::UnreadableIoRequest:
      return "UnreadableIoRequest";
  }
  return "NotAttemptedBlockedChunk";
}

std::uint64_t& span_counter(ExtContentReadEvidence& r, ExtSpanStatus s) {
  switch (s) {
    case ExtSpanStatus::DigestMatched:
      return r.verified_bytes;
    case ExtSpanStatus::UnverifiedRead:
      return r.unverified_bytes;
    case ExtSpanStatus::BlockedAllocationConflict:
    case ExtSpanStatus::BlockedUnknown:
    case ExtSpanStatus::BlockedDataRevoke:
      return r.blocked_bytes;
    case ExtSpanStatus::NotAttemptedBlockedChunk:
    case ExtSpanStatus::NotAttemptedAfterFailure:
      return r.not_attempted_bytes;
    case ExtSpanStatus::DiscardedDigestMismatch:
    case ExtSpanStatus::DiscardedFailedChunk:
    case ExtSpanStatus::ShortReadPrefixDiscarded:
      return r.discarded_bytes;
    case ExtSpanStatus::UnreadableShortSuffix:
    case ExtSpanStatus::UnreadableIoRequest:
      return r.unreadable_request_bytes;
  }
  return r.unreadable_request_bytes;
}

void write_json(JsonOut& o, const ExtReadSpan& s) {
  write_u64_text(o.raw("{\"logical_offset\":"), s.logical_offset);
  write_u64_text(o.raw(",\"volume_offset\":"), s.volume_offset);
  write_u64_text(o.raw(",\"source_offset\":"), s.source_offset);
  write_u64_text(o.raw(",\"length\":"), s.length);
  o.raw(",\"allocation_state\":").string(ext_historical_range_state_text(s.allocation_state));
  o.raw(",\"observed_data_revoke\":").boolean(s.observed_data_revoke);
  o.raw(",\"status\":").string(ext_span_status_text(s.status));
  if (s.observed_sha256) o.raw(",\"observed_sha256\":").string(*s.observed_sha256);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtReadChunk& c) {
  write_u64_text(o.raw("{\"logical_offset\":"), c.logical_offset);
  o.raw(",\"length\":").u64(c.length);
  o.raw(",\"status\":").string(ext_chunk_status_text(c.status));
  write_text_or_null(o.raw(",\"expected_sha256\":"), c.expected_sha256);
  write_text_or_null(o.raw(",\"observed_sha256\":"), c.observed_sha256);
  write_json_array(o.raw(",\"spans\":"), c.spans);
  o.raw("}");
}

void write_json(JsonOut& o, const ExtContentReadEvidence& r) {
  o.raw("{\"volume_uuid_hex\":").string(r.volume_uuid_hex);
  o.raw(",\"inode\":").u64(r.inode);
  o.raw(",\"generation\":").u64(r.generation);
  o.raw(",\"sequence\":").u64(r.sequence);
  o.raw(",\"mode\":").string(ext_historical_mode_text(r.mode));
  write_json(o.raw(",\"observation\":"), r.observation);
  write_u64_text(o.raw(",\"logical_bytes\":"), r.logical_bytes);
  write_u64_text(o.raw(",\"requested_bytes\":"), r.requested_bytes);
  write_u64_text(o.raw(",\"verified_bytes\":"), r.verified_bytes);
  write_u64_text(o.raw(",\"unverified_bytes\":"), r.unverified_bytes);
  write_u64_text(o.raw(",\"blocked_bytes\":"), r.blocked_bytes);
  write_u64_text(o.raw(",\"unreadable_request_bytes\":"), r.unreadable_request_bytes);
  write_u64_text(o.raw(",\"discarded_bytes\":"), r.discarded_bytes);
  write_u64_text(o.raw(",\"not_attempted_bytes\":"), r.not_attempted_bytes);
  write_u64_text(o.raw(",\"not_requested_bytes\":"), r.not_requested_bytes);
  o.raw(",\"complete_digest_coverage\":").boolean(r.complete_digest_coverage);
  o.raw(",\"complete_returned_coverage\":").boolean(r.complete_returned_coverage);
  o.raw(",\"historical_identity_proven\":").boolean(r.historical_identity_proven);
  write_json_array(o.raw(",\"chunks\":"), r.chunks);
  o.raw(",\"note\":").string(r.note).raw("}");
}

}  // namespace kld::engine::ext
