// A decoded raster image: 8 bits per sample, rows top to bottom, no padding.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kld::engine {

enum class PixelFormat : std::uint8_t { Gray8, GrayA8, RGB8, RGBA8 };

constexpr std::uint32_t bytes_per_pixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
      return 1;
    case PixelFormat::GrayA8:
      return 2;
    case PixelFormat::RGB8:
      return 3;
    case PixelFormat::RGBA8:
      return 4;
  }
  return 4;
}

constexpr bool has_alpha(PixelFormat f) {
  return f == PixelFormat::GrayA8 || f == PixelFormat::RGBA8;
}

// "Gray8", "GrayA8", "RGB8", "RGBA8".
std::string_view pixel_format_name(PixelFormat f);

struct DecodedImage {
  PixelFormat format = PixelFormat::RGB8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The size the image's header declares. It is larger than width x height
  // only when a decoder was asked for a reduced picture and could decode at a
  // smaller scale (JPEG); the caller's target size is reckoned from it.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  // width x height x bytes_per_pixel(format) bytes.
  std::vector<std::uint8_t> pixels;

  std::size_t stride() const { return std::size_t{width} * bytes_per_pixel(format); }
};

// The image in 8-bit RGB (alpha dropped, grey repeated) or RGBA (opaque alpha
// added); an image already in that form is copied.
DecodedImage to_rgb8(const DecodedImage& image);
DecodedImage to_rgba8(const DecodedImage& image);

}  // namespace kld::engine
