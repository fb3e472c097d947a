// GIF through giflib: the first frame only, drawn on the logical screen as
// RGBA (transparent where the frame does not reach or its transparent index
// is set). Records are read one at a time; the whole file is never slurped.
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_gif_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_gif(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
