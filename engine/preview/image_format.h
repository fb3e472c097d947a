// Which raster format a byte buffer holds, by the signature table: 22 patterns
// tried in order, the first match wins. Only seven of the formats are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kld::engine {

enum class ImageFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Radiance,
  Avif,
  OpenExr,
  Qoi,
  Pnm,
  Farbfeld,
};

// The code of a format no decoder here reads.
inline constexpr std::uint8_t UNSUPPORTED_IMAGE_FORMAT = 255;

// The format of the first signature that matches, or nullopt.
std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes);

// True for PNG, JPEG, GIF, WebP, TIFF, BMP and ICO.
bool is_decodable_format(ImageFormat format);

// The decodable format's code (PNG 0, JPEG 1, GIF 2, WebP 3, TIFF 5, BMP 8,
// ICO 9); 255 for another format or none.
std::uint8_t supported_image_format(std::span<const std::uint8_t> bytes);

// A short lower-case name ("png", "jpeg", ..., "farbfeld").
std::string_view image_format_name(ImageFormat format);

}  // namespace kld::engine
