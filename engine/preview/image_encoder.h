// The two encoders: PNG (previews, salvaged pictures, reconstruction
// previews) in the picture's own pixel format, and 8-bit RGB JPEG
// (thumbnails). Both write into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/preview/decoded_image.h"

namespace kld::engine {

// The encoder's own text, shown where a caller passes it on.
class EncodeError {
 public:
  explicit EncodeError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

template <typename T>
using EncodeResult = std::expected<T, EncodeError>;

// PNG with the library's default settings, appended to `sink`.
EncodeResult<void> encode_preview_image(const DecodedImage& image, std::vector<std::uint8_t>& sink);

// PNG with fast compression and adaptive filtering; nothing on failure.
std::optional<std::vector<std::uint8_t>> encode_png_bytes(const DecodedImage& image);

// JPEG of an RGB8 picture at `quality` (1 to 100); other formats are refused.
EncodeResult<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& rgb, int quality);

// The thumbnail's JPEG: converted to 8-bit RGB, quality 75.
inline constexpr int THUMBNAIL_JPEG_QUALITY = 75;
EncodeResult<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const DecodedImage& image);

}  // namespace kld::engine
