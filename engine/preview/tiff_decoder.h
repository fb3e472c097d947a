// TIFF through libtiff: the first directory only, with the handle's own error
// handlers and its single-allocation cap set to the caller's limit. Stripped
// 8-bit grey, grey+alpha and RGB(A) images are read strip by strip; every other
// layout libtiff can render (palette, other bit depths, tiles, CMYK, YCbCr,
// separate planes) goes through its RGBA renderer band by band.
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_tiff_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_tiff(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
