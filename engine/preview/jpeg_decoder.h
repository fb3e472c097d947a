// JPEG through libjpeg-turbo: baseline, progressive, restart intervals,
// grey, RGB, CMYK and YCCK (brought to RGB).
//
// The bytes must reach the end-of-image marker: data that ends before it
// fails, with no end supplied by the reader. Damaged entropy-coded data up to
// a marker is tolerated (the rest of the picture is left grey), so a JPEG cut
// short fails while the same bytes with FF D9 appended decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_jpeg_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits);

// With a size hint the picture may come back at the smallest DCT scale (1/8
// to 8/8) whose size still covers the hint's fitted size; the limits are
// checked against the header's size in every case.
DecodeResult<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop,
                                       std::optional<SizeHint> hint = std::nullopt);

}  // namespace kld::engine
