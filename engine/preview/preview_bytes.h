// Small byte operations the preview, embedded-JPEG, photo-metadata,
// thumbnail, signature-check and integrity code share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/preview/image_encoder.h"  // encode_png_bytes, shared with the previews
#include "zephrin/fs/stream.h"

namespace kld::engine {

// Largest range `read_candidate_range` reads.
inline constexpr std::uint64_t MAX_CANDIDATE_RANGE_BYTES = 33'554'432;

// Exactly [start, start + length) of a content stream whose length is
// `stream_length`, or nothing: a range that overflows, is longer than 32 MiB
// or passes the end is refused without reading; a seek or read error (also a
// short read) is nothing, never a shorter range.
std::optional<std::vector<std::uint8_t>> read_candidate_range(zephrin::fs::ByteStream& stream,
                                                              std::uint64_t stream_length,
                                                              std::uint64_t start,
                                                              std::uint64_t length);

// The photo metadata reader's view of a content stream: the head it already
// holds and what is left of its read budget. The budget values are the
// reader's own.
struct BoundedStreamReads {
  zephrin::fs::ByteStream& stream;
  std::uint64_t content_length = 0;
  std::span<const std::uint8_t> head;  // the content's first bytes
  std::uint64_t bytes_left = 0;
  std::uint32_t reads_left = 0;
  bool read_failed = false;  // a stream read failed
};

// A range inside the head is copied from it at no cost; any other range is
// read from the stream only while the budget covers its length and a read is
// left, and both are charged. A range that overflows or passes the content's
// end is nothing; a stream error sets `read_failed` and is nothing.
std::optional<std::vector<std::uint8_t>> read_bounded_range(BoundedStreamReads& reads,
                                                            std::uint64_t offset,
                                                            std::uint64_t length);

// The preview side's camera-RAW name test: the text after the last "." (the
// whole name without one), ASCII lower-cased, is one of the eleven RAW
// extensions. A trailing ".partial" is not removed.
bool has_raw_name(std::string_view name);

// The first 2 or 4 bytes in the given byte order; nothing when they are not
// all there.
std::optional<std::uint16_t> read_u16_ordered(bool little_endian,
                                              std::span<const std::uint8_t> bytes);
std::optional<std::uint32_t> read_u32_ordered(bool little_endian,
                                              std::span<const std::uint8_t> bytes);
// Appends the 32-bit values of `bytes` (whole values only) in the file's byte
// order.
void unpack_u32_samples(bool little_endian, std::span<const std::uint8_t> bytes,
                        std::vector<std::uint32_t>& out);

// An embedded JPEG's place in the candidate's logical bytes.
struct JpegReference {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const JpegReference&) const = default;
};

// Longest first; equal lengths keep their order.
void sort_by_length_desc(std::vector<JpegReference>& references);

// A byte range of the integrity report: decimal texts, the volume offset
// being the source offset less the view's base.
struct EvidenceRange {
  std::string source_offset;
  std::string volume_offset;
  std::string length;
  std::string state;
  bool operator==(const EvidenceRange&) const = default;
};

// Callers pass source offsets at or above the base.
EvidenceRange preview_range_text(std::uint64_t view_base, std::uint64_t source_offset,
                                 std::uint64_t length, std::string_view state);

}  // namespace kld::engine
