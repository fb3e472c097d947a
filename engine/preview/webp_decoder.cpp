/*
 * Decodes a still WebP picture through libwebp's incremental decoder, straight into the pixel
 * buffer of the image it returns. Reading the header and decoding share one header check, so both
 * refuse a picture on the same grounds. The pixel buffer is allocated once size and format have
 * passed the limits; the decoder is then built over that buffer and given the input in growing
 * prefixes, with a stop check before each one.
 */
#include <fmt/format.h>
#include <webp/decode.h>

#include <algorithm>
#include <memory>

#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

// Input handed to the incremental decoder per step, between stop checks.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

struct IdecDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

DecodeResult<ImageHeader> header_of(std::span<const std::uint8_t> data,
                                    const DecodeLimits& limits) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK)
    return std::unexpected(
        DecodeError::malformed(fmt::format("WebP features (status {})", static_cast<int>(status))));
  if (features.has_animation) return std::unexpected(DecodeError::unsupported("animated WebP"));
  // libwebp reports signed sizes, so they are tested before the casts, which would turn -1 into
  // 4,294,967,295.
  if (features.width <= 0 || features.height <= 0)
    return std::unexpected(DecodeError::malformed("WebP size"));
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  const PixelFormat format = features.has_alpha ? PixelFormat::RGBA8 : PixelFormat::RGB8;
  if (auto ok = check_header_limits(limits, w, h, format); !ok) return std::unexpected(ok.error());
  return ImageHeader{w, h, format};
}

}  // namespace

DecodeResult<ImageHeader> read_webp_header(std::span<const std::uint8_t> data,
                                           const DecodeLimits& limits) {
  return header_of(data, limits);
}

DecodeResult<DecodedImage> decode_webp(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits, const DecodeStop& stop,
                                       std::optional<SizeHint>) {
  auto header = header_of(data, limits);
  if (!header) return std::unexpected(header.error());
  auto image = allocate_image(header->width, header->height, header->format);
  if (!image) return image;

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return std::unexpected(DecodeError::unsupported("libwebp version"));
  config.output.colorspace = header->format == PixelFormat::RGBA8 ? MODE_RGBA : MODE_RGB;
  // The decoder writes into the image's own pixels and allocates no output itself, so the buffer
  // must not move or shrink while idec is in use.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image->stride());
  config.output.u.RGBA.size = image->pixels.size();
  std::unique_ptr<WebPIDecoder, IdecDeleter> idec(WebPIDecode(nullptr, 0, &config));
  if (!idec) return std::unexpected(DecodeError::limits("WebP decoder state"));

  // The bytes stay where they are: each step tells the decoder how much of
  // them it may now read.
  std::size_t given = 0;
  // For 150,000 bytes, given runs through 65,536, 131,072 and 150,000.
  for (;;) {
    if (stop_requested(stop)) return std::unexpected(DecodeError::stopped());
    given = std::min(data.size(), given + PIECE_BYTES);
    const VP8StatusCode status = WebPIUpdate(idec.get(), data.data(), given);
    if (status == VP8_STATUS_OK) break;
    // SUSPENDED means the decoder wants more input. Once all of it has been given, that is a
    // truncated file, and returning here also keeps the loop from spinning.
    if (status != VP8_STATUS_SUSPENDED || given == data.size())
      return std::unexpected(
          DecodeError::malformed(fmt::format("WebP data (status {})", static_cast<int>(status))));
  }
  // The last decoded row must reach the header's height before the pixels count as a whole
  // picture.
  int last_y = 0, w = 0, h = 0, stride = 0;
  if (WebPIDecGetRGB(idec.get(), &last_y, &w, &h, &stride) == nullptr ||
      static_cast<std::uint32_t>(last_y) != header->height)
    return std::unexpected(DecodeError::malformed("WebP picture incomplete"));
  return image;
}

}  // namespace kld::engine
