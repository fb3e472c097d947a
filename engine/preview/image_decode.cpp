#include "engine/preview/image_decode.h"

#include <fmt/format.h>

#include "engine/preview/bmp_decoder.h"
#include "engine/preview/gif_decoder.h"
#include "engine/preview/ico_decoder.h"
#include "engine/preview/jpeg_decoder.h"
#include "engine/preview/png_decoder.h"
#include "engine/preview/tiff_decoder.h"
#include "engine/preview/webp_decoder.h"

namespace kld::engine {

namespace {

DecodeError not_decoded(ImageFormat format) {
  return DecodeError::unsupported(std::string(image_format_name(format)));
}

}  // namespace

DecodeResult<ImageHeader> read_image_header(ImageFormat format, std::span<const std::uint8_t> bytes,
                                            const DecodeLimits& limits) {
  switch (format) {
    case ImageFormat::Png:
      return read_png_header(bytes, limits);
    case ImageFormat::Jpeg:
      return read_jpeg_header(bytes, limits);
    case ImageFormat::Gif:
      return read_gif_header(bytes, limits);
    case ImageFormat::WebP:
      return read_webp_header(bytes, limits);
    case ImageFormat::Tiff:
      return read_tiff_header(bytes, limits);
    case ImageFormat::Bmp:
      return read_bmp_header(bytes, limits);
    case ImageFormat::Ico:
      return read_ico_header(bytes, limits);
    default:
      return std::unexpected(not_decoded(format));
  }
}

DecodeResult<DecodedImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes,
                                           const DecodeLimits& limits, const DecodeStop& stop,
                                           std::optional<SizeHint> hint) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(bytes, limits, stop);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, limits, stop, hint);
    case ImageFormat::Gif:
      return decode_gif(bytes, limits, stop);
    case ImageFormat::WebP:
      return decode_webp(bytes, limits, stop);
    case ImageFormat::Tiff:
      return decode_tiff(bytes, limits, stop);
    case ImageFormat::Bmp:
      return decode_bmp(bytes, limits, stop);
    case ImageFormat::Ico:
      return decode_ico(bytes, limits, stop);
    default:
      return std::unexpected(not_decoded(format));
  }
}

DecodeResult<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                              const DecodeLimits& limits, const DecodeStop& stop,
                                              std::optional<SizeHint> hint) {
  const auto format = guess_image_format(bytes);
  if (!format) return std::unexpected(DecodeError::unsupported("no image signature"));
  return decode_image_as(*format, bytes, limits, stop, hint);
}

DecodeResult<DecodedImage> decode_reconstruction_bytes(ImageFormat format,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const DecodeStop& stop) {
  if (format != ImageFormat::Png && format != ImageFormat::Jpeg)
    return std::unexpected(not_decoded(format));
  auto image = decode_image_as(format, bytes, RECONSTRUCTION_DECODE_LIMITS, stop);
  if (!image) return image;
  if (image->width != width || image->height != height)
    return std::unexpected(DecodeError::malformed(fmt::format(
        "decoded {} x {}, expected {} x {}", image->width, image->height, width, height)));
  return image;
}

bool reconstruction_decodes(ImageFormat format, std::span<const std::uint8_t> bytes,
                            std::uint32_t width, std::uint32_t height, const DecodeStop& stop) {
  return decode_reconstruction_bytes(format, bytes, width, height, stop).has_value();
}

}  // namespace kld::engine
