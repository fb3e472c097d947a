// WebP through libwebp: lossy, lossless and with alpha. The features are read
// first; animations are refused. The bytes are fed in pieces so that the stop
// is asked between them.
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_webp_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_webp(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
