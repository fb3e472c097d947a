/*
 * Checks an image's declared size before memory is spent on it, allocates the pixel buffer, and
 * turns decode errors into text. check_header_limits belongs before allocate_image, which applies
 * no limits of its own; both report failure as a DecodeError.
 */
#include "engine/preview/decode_limits.h"

#include <fmt/format.h>

#include <new>

#include "base/checked.h"

namespace kld::engine {

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::Unsupported:
      return detail_.empty() ? "unsupported image format" : "unsupported image: " + detail_;
    case Kind::Limits:
      return "image exceeds the decode limits: " + detail_;
    case Kind::Malformed:
      return "image data could not be decoded: " + detail_;
    case Kind::Stopped:
      return "image decoding stopped";
  }
  // Reached only if the kind holds a value outside the four above.
  return "image data could not be decoded";
}

DecodeResult<void> check_header_limits(const DecodeLimits& limits, std::uint32_t width,
                                       std::uint32_t height, PixelFormat format) {
  if (width == 0 || height == 0)
    return std::unexpected(DecodeError::malformed(fmt::format("size {} x {}", width, height)));
  if (width > limits.max_width || height > limits.max_height)
    return std::unexpected(DecodeError::limits(fmt::format(
        "{} x {} pixels (at most {} x {})", width, height, limits.max_width, limits.max_height)));
  // Widened before multiplying: 65,536 x 65,536 would wrap to 0 in 32 bits and slip under the
  // maximum.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < limits.min_pixels || pixels > limits.max_pixels)
    return std::unexpected(DecodeError::limits(fmt::format("{} pixels", pixels)));
  // An overflowing byte count comes back empty and is refused like one that is too large.
  const auto bytes = base::checked_mul(pixels, std::uint64_t{bytes_per_pixel(format)});
  if (!bytes || *bytes > limits.max_alloc)
    return std::unexpected(
        DecodeError::limits(fmt::format("{} x {} x {} bytes (at most {})", width, height,
                                        bytes_per_pixel(format), limits.max_alloc)));
  return {};
}

DecodeResult<DecodedImage> allocate_image(std::uint32_t width, std::uint32_t height,
                                          PixelFormat format) {
  DecodedImage image;
  image.format = format;
  image.width = width;
  image.height = height;
  // The source size starts equal to the buffer's size; a decoder that scales down has to set it
  // afterwards.
  image.source_width = width;
  image.source_height = height;
  try {
    image.pixels.resize(std::size_t{width} * height * bytes_per_pixel(format));
  } catch (const std::bad_alloc&) {
    // A failed allocation becomes an ordinary limits error, so callers need no exception handling
    // for it.
    return std::unexpected(DecodeError::limits("out of memory for the pixel buffer"));
  }
  return image;
}

}  // namespace kld::engine
