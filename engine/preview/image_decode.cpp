/*
 * Routes a byte buffer to the decoder of its format through one table, and turns running out of
 * memory into an ordinary error. Calls that guess go from the signature to a format and then join
 * the calls that name one. Reconstruction calls skip the guess, accept PNG or JPEG only, and
 * compare the decoded size with the expected one. No state is kept between calls.
 */
#include "engine/preview/image_decode.h"

#include <fmt/format.h>

#include <new>

#include "engine/preview/format_decoders.h"

namespace kld::engine {

namespace {

// The text is the format's short name, so a DDS file is refused with "dds".
DecodeError not_decoded(ImageFormat format) {
  return DecodeError::unsupported(std::string(image_format_name(format)));
}

// No exception leaves the codec layer: the decoders' own small allocations
// (rows, tables, texts) failing is an out-of-memory refusal like the pixel
// buffer's.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // The return type is that of f, so f has to return a DecodeResult for this error to convert
    // into it.
    return std::unexpected(DecodeError::limits("out of memory"));
  }
}

// Ties a format to its header reader and its decoder. The two must report the same size and pixel
// format for the same bytes; the codec tests hold them to it.
struct Codec {
  ImageFormat format;
  HeaderReader header;
  Decoder decode;
};

// The decoded formats and their decoders.
constexpr Codec CODECS[] = {
    {ImageFormat::Png, read_png_header, decode_png},
    {ImageFormat::Jpeg, read_jpeg_header, decode_jpeg},
    {ImageFormat::Gif, read_gif_header, decode_gif},
    {ImageFormat::WebP, read_webp_header, decode_webp},
    {ImageFormat::Tiff, read_tiff_header, decode_tiff},
    {ImageFormat::Bmp, read_bmp_header, decode_bmp},
    {ImageFormat::Ico, read_ico_header, decode_ico},
};

// Returns null for a format without a row, such as Dds, and callers test for that before use. The
// formats listed here have to agree with the codes in image_format.cpp, which is_decodable_format
// goes by.
const Codec* codec_of(ImageFormat format) {
  for (const auto& c : CODECS)
    if (c.format == format) return &c;
  return nullptr;
}

}  // namespace

DecodeResult<ImageHeader> read_image_header(ImageFormat format, std::span<const std::uint8_t> bytes,
                                            const DecodeLimits& limits) {
  const Codec* codec = codec_of(format);
  if (codec == nullptr) return std::unexpected(not_decoded(format));
  return guarded([&]() -> DecodeResult<ImageHeader> { return codec->header(bytes, limits); });
}

DecodeResult<DecodedImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes,
                                           const DecodeLimits& limits, const DecodeStop& stop,
                                           std::optional<SizeHint> hint) {
  const Codec* codec = codec_of(format);
  if (codec == nullptr) return std::unexpected(not_decoded(format));
  // The hint goes to every decoder, and one may ignore it, as the ICO decoder does.
  return guarded(
      [&]() -> DecodeResult<DecodedImage> { return codec->decode(bytes, limits, stop, hint); });
}

DecodeResult<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                              const DecodeLimits& limits, const DecodeStop& stop,
                                              std::optional<SizeHint> hint) {
  const auto format = guess_image_format(bytes);
  // An empty buffer ends here too, since no pattern is empty. A known signature without a decoder,
  // such as "qoif", passes this test and is refused in decode_image_as with its name.
  if (!format) return std::unexpected(DecodeError::unsupported("no image signature"));
  return decode_image_as(*format, bytes, limits, stop, hint);
}

DecodeResult<DecodedImage> decode_reconstruction_bytes(ImageFormat format,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const DecodeStop& stop) {
  // Tested before the table is used: GIF has a decoder but is still refused here.
  if (format != ImageFormat::Png && format != ImageFormat::Jpeg)
    return std::unexpected(not_decoded(format));
  // No size hint is given, because a JPEG decoded at a reduced scale would fail the size
  // comparison below.
  auto image = decode_image_as(format, bytes, RECONSTRUCTION_DECODE_LIMITS, stop);
  if (!image) return image;
  if (image->width != width || image->height != height)
    return std::unexpected(DecodeError::malformed(fmt::format(
        "decoded {} x {}, expected {} x {}", image->width, image->height, width, height)));
  return image;
}

// Decodes the whole picture and drops the pixels; use decode_reconstruction_bytes when they are
// needed. A stop or a limit also gives false, just like damaged bytes.
bool reconstruction_decodes(ImageFormat format, std::span<const std::uint8_t> bytes,
                            std::uint32_t width, std::uint32_t height, const DecodeStop& stop) {
  return decode_reconstruction_bytes(format, bytes, width, height, stop).has_value();
}

}  // namespace kld::engine
