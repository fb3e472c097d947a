// BMP and the device-independent bitmaps inside icons, decoded here: no
// library decodes them under a caller's cap. Core, info and V2 to V5 headers;
// 1, 4, 8, 16, 24 and 32 bits per pixel; uncompressed, RLE8, RLE4 and bit
// fields; bottom-up and top-down rows. Every offset and length is checked
// against the bytes before it is used.
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_bmp_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_bmp(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop);

// An icon entry's bitmap: the header, palette, colour rows and the 1-bit
// transparency mask, declared twice as high as the picture. Always RGBA.
DecodeResult<ImageHeader> read_icon_dib_header(std::span<const std::uint8_t> dib,
                                               const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_icon_dib(std::span<const std::uint8_t> dib,
                                           const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
