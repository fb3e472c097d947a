// PNG through libpng, every bit depth and colour type brought to 8 bits per
// sample (palettes expanded, transparency as alpha, 16-bit samples cut).
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_png_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_png(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
