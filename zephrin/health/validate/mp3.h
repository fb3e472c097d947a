// MPEG-1, MPEG-2 and MPEG-2.5 Layer III audio declared by a first-frame
// Xing or Info header, optionally behind one ID3v2.3 or ID3v2.4 tag.
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

struct Mp3FrameHeader {
  std::uint64_t sample_rate = 0;
  std::uint64_t frame_length = 0;
  std::uint64_t side_info_length = 0;
  std::uint8_t version = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  std::uint8_t channels = 0;
};

// Parses one 4-byte frame header (reads nothing itself).
StructuredResult<Mp3FrameHeader> parse_mp3_frame_header(std::span<const std::uint8_t> bytes);

// Checks a frame's side information against the bit reservoir.
StructuredResult<void> check_mp3_side_info(const Mp3FrameHeader& header,
                                           std::span<const std::uint8_t> frame,
                                           std::uint64_t reservoir);

StructuredResult<StructuredOutcome> validate_mp3(StructuredReader& reader);

}  // namespace zephrin::health
