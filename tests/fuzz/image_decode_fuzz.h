// Shared body of the image decoder fuzz targets: the bytes decoded as one
// format under the preview limits, the header read as well. Every picture
// that comes back must have exactly its declared buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/preview/image_decode.h"

inline void check_picture(const kld::engine::DecodeResult<kld::engine::DecodedImage>& image) {
  if (image && image->pixels.size() != image->stride() * image->height) std::abort();
}

inline int fuzz_image_decoder(const std::uint8_t* data, std::size_t size,
                              kld::engine::ImageFormat format) {
  using namespace kld::engine;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)read_image_header(format, bytes, PREVIEW_DECODE_LIMITS);
  check_picture(decode_image_as(format, bytes, PREVIEW_DECODE_LIMITS));
  return 0;
}
