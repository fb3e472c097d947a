// ICO, decoded here: the directory is read with every entry checked against
// the bytes, and the largest entry (then the deepest) is decoded, as PNG or as
// an icon bitmap.
#pragma once

#include <cstdint>
#include <span>

#include "engine/preview/decode_limits.h"

namespace kld::engine {

DecodeResult<ImageHeader> read_ico_header(std::span<const std::uint8_t> data,
                                          const DecodeLimits& limits);
DecodeResult<DecodedImage> decode_ico(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits, const DecodeStop& stop);

}  // namespace kld::engine
