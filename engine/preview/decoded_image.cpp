/*
 * Names the pixel formats and converts a decoded image to RGB or RGBA. Both public converters run
 * one template that reads each pixel at the source format's width and writes it at the target's.
 * The declared source size travels with the copy, since callers reckon the target size from it.
 */
#include "engine/preview/decoded_image.h"

namespace kld::engine {

std::string_view pixel_format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
      return "Gray8";
    case PixelFormat::GrayA8:
      return "GrayA8";
    case PixelFormat::RGB8:
      return "RGB8";
    case PixelFormat::RGBA8:
      return "RGBA8";
  }
  return "RGBA8";
}

namespace {

template <PixelFormat To>
DecodedImage convert(const DecodedImage& image) {
  if (image.format == To) return image;
  DecodedImage out;
  out.format = To;
  out.width = image.width;
  out.height = image.height;
  out.source_width = image.source_width;
  out.source_height = image.source_height;
  // Widened before the multiplication, so the pixel count is not worked out in 32 bits. The loop
  // trusts image.pixels to hold that many whole pixels.
  const std::size_t pixels = std::size_t{image.width} * image.height;
  constexpr std::uint32_t out_bpp = bytes_per_pixel(To);
  out.pixels.resize(pixels * out_bpp);
  const std::uint8_t* s = image.pixels.data();
  std::uint8_t* d = out.pixels.data();
  const std::uint32_t in_bpp = bytes_per_pixel(image.format);
  for (std::size_t i = 0; i < pixels; ++i, s += in_bpp, d += out_bpp) {
    std::uint8_t r, g, b, a = 255;
    switch (image.format) {
      case PixelFormat::Gray8:
        r = g = b = s[0];
        break;
      case PixelFormat::GrayA8:
        r = g = b = s[0];
        a = s[1];
        break;
      case PixelFormat::RGB8:
        r = s[0];
        g = s[1];
        b = s[2];
        break;
      case PixelFormat::RGBA8:
      default:
        r = s[0];
        g = s[1];
        b = s[2];
        a = s[3];
        break;
    }
    d[0] = r;
    d[1] = g;
    d[2] = b;
    // An RGB8 target has no fourth byte, and writing one would run past the buffer on the last
    // pixel. A GrayA8 pixel 40, 128 becomes 40, 40, 40 in RGB8 and 40, 40, 40, 128 in RGBA8.
    if constexpr (out_bpp == 4) d[3] = a;
  }
  return out;
}

}  // namespace

DecodedImage to_rgb8(const DecodedImage& image) { return convert<PixelFormat::RGB8>(image); }
DecodedImage to_rgba8(const DecodedImage& image) { return convert<PixelFormat::RGBA8>(image); }

}  // namespace kld::engine
