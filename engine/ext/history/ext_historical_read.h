// Reads requested byte ranges of one retained journal version through the
// gate of the request's mode, chunk by chunk, and accounts for every byte:
// a digest-verified chunk is handed on only when its whole SHA-256 matches;
// a salvage read hands on every successful read, unverified. Every byte is
// checked against the current state of its range as it is read, whatever
// the gates say; a failed read becomes a span, never an error, and none of
// its bytes is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ext/history/ext_read_report.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_metadata.h"

namespace kld::engine::ext {

inline constexpr std::size_t READ_CHUNKS_MAX = 128;
inline constexpr std::uint64_t READ_REQUEST_BYTES_MAX = 8 * 1024 * 1024;
inline constexpr std::size_t READ_SPANS_MAX = 16'384;
inline constexpr std::size_t PAYLOAD_READ_BYTES = 65'536;

struct ExtChunkRequest {
  std::optional<std::string> expected_sha256;  // 64 hex digits, digest-verified reads only
  std::uint64_t logical_offset = 0;
  std::uint64_t length = 0;
};

struct ExtJournalReadRequest {
  std::string volume_uuid_hex;
  std::string observation_id;
  std::vector<ExtChunkRequest> chunks;  // ascending, not overlapping
  std::uint64_t logical_size = 0;
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  std::uint32_t sequence = 0;
  ExtHistoricalMode mode = ExtHistoricalMode::DigestVerified;
};

// Bytes handed to the caller's output, in logical order.
struct ExtOutputSegment {
  std::vector<std::uint8_t> bytes;
  std::string sha256;  // lowercase hex of `bytes`
  std::uint64_t logical_offset = 0;
  std::uint64_t length = 0;
  bool verified = false;  // a whole chunk whose digest matched
};

struct ExtJournalRead {
  ExtContentReadEvidence report;
  std::vector<ExtOutputSegment> segments;
};

// `set` is the freshly built observation set of the admitted row (scope 9);
// `volume` is the view it was built from.
ExtResult<ExtJournalRead> read_ext_journal_content(const zephrin::block::BlockSource& volume,
                                                   std::uint64_t view_base,
                                                   const ExtJournalReadRequest& request,
                                                   const ExtObservationSet& set,
                                                   const StopCheck& stop);

// "EXT journal content mapping gate closed: [A, B]".
ExtError journal_gate_closed(std::span<const ExtMappingBlocker> blockers);

}  // namespace kld::engine::ext
