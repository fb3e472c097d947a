// One-call zlib inflation with an output limit, for E01 header sections and
// compressed chunks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/block/block_source.h"

namespace zephrin::image {

inline constexpr const char* EWF_ZLIB_INVALID = "EWF invalid zlib stream/checksum";
inline constexpr const char* EWF_ZLIB_INCOMPLETE =
    "EWF zlib stream incomplete, trailing data or invalid decoded length";
// The largest limit a caller may ask for (a header section).
inline constexpr std::uint64_t EWF_INFLATE_MAX_LIMIT = 1'048'576;

// Decodes the whole zlib stream (header and Adler-32 trailer checked). It
// succeeds only when the stream ends exactly at the end of the input, the
// output is at most limit bytes and, when exact, is exactly expected bytes.
// Failures are Io errors carrying "invalid data" with one of the two texts.
zephrin::block::BlockResult<std::vector<std::uint8_t>> inflate_zlib_bounded(
    std::span<const std::uint8_t> stream, std::uint64_t limit, bool exact, std::uint64_t expected);

}  // namespace zephrin::image
