// The one door from untrusted bytes to pixels: the signature table picks the
// format, one decoder reads it within the caller's limits and stop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/preview/decode_limits.h"
#include "engine/preview/decoded_image.h"
#include "engine/preview/image_format.h"

namespace kld::engine {

// The header's size and the pixel format the decoder would produce, checked
// against the limits; nothing is decoded.
DecodeResult<ImageHeader> read_image_header(ImageFormat format, std::span<const std::uint8_t> bytes,
                                            const DecodeLimits& limits);

// The bytes decoded as `format`, whatever their signature says.
DecodeResult<DecodedImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes,
                                           const DecodeLimits& limits, const DecodeStop& stop = {},
                                           std::optional<SizeHint> hint = std::nullopt);

// The format from the signature table, then its decoder; a signature of a
// format not decoded here, or none, is Unsupported.
DecodeResult<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                              const DecodeLimits& limits = PREVIEW_DECODE_LIMITS,
                                              const DecodeStop& stop = {},
                                              std::optional<SizeHint> hint = std::nullopt);

// A reconstruction hypothesis: decoded as the given format (PNG or JPEG, no
// guessing) within 4,096 x 4,096 pixels and 33,554,432 bytes, and only when
// the picture has exactly the size the structural walk found.
DecodeResult<DecodedImage> decode_reconstruction_bytes(ImageFormat format,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const DecodeStop& stop = {});
bool reconstruction_decodes(ImageFormat format, std::span<const std::uint8_t> bytes,
                            std::uint32_t width, std::uint32_t height, const DecodeStop& stop = {});

}  // namespace kld::engine
