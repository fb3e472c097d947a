#include "engine/preview/image_format.h"

#include <array>

namespace kld::engine {

namespace {

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // shorter than the pattern: FF for the rest
  ImageFormat format;
};

using namespace std::string_view_literals;

// The order matters: the first match wins.
constexpr std::array<Signature, 22> SIGNATURES{{
    {"\x89PNG\r\n\x1a\n"sv, ""sv, ImageFormat::Png},
    {"\xff\xd8\xff"sv, ""sv, ImageFormat::Jpeg},
    {"GIF89a"sv, ""sv, ImageFormat::Gif},
    {"GIF87a"sv, ""sv, ImageFormat::Gif},
    {"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0"sv, ImageFormat::WebP},
    {"MM\0*"sv, ""sv, ImageFormat::Tiff},
    {"II*\0"sv, ""sv, ImageFormat::Tiff},
    {"DDS "sv, ""sv, ImageFormat::Dds},
    {"BM"sv, ""sv, ImageFormat::Bmp},
    {"\0\0\1\0"sv, ""sv, ImageFormat::Ico},
    {"#?RADIANCE"sv, ""sv, ImageFormat::Radiance},
    {"\0\0\0\0ftypavif"sv, "\xff\xff\0\0"sv, ImageFormat::Avif},
    {"\x76\x2f\x31\x01"sv, ""sv, ImageFormat::OpenExr},
    {"qoif"sv, ""sv, ImageFormat::Qoi},
    {"P1"sv, ""sv, ImageFormat::Pnm},
    {"P2"sv, ""sv, ImageFormat::Pnm},
    {"P3"sv, ""sv, ImageFormat::Pnm},
    {"P4"sv, ""sv, ImageFormat::Pnm},
    {"P5"sv, ""sv, ImageFormat::Pnm},
    {"P6"sv, ""sv, ImageFormat::Pnm},
    {"P7"sv, ""sv, ImageFormat::Pnm},
    {"farbfeld"sv, ""sv, ImageFormat::Farbfeld},
}};

bool matches(const Signature& s, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    const auto mask = i < s.mask.size() ? static_cast<std::uint8_t>(s.mask[i]) : std::uint8_t{0xFF};
    if ((bytes[i] & mask) != static_cast<std::uint8_t>(s.pattern[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes) {
  for (const auto& s : SIGNATURES)
    if (matches(s, bytes)) return s.format;
  return std::nullopt;
}

bool is_decodable_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::Gif:
    case ImageFormat::WebP:
    case ImageFormat::Tiff:
    case ImageFormat::Bmp:
    case ImageFormat::Ico:
      return true;
    default:
      return false;
  }
}

std::uint8_t supported_image_format(std::span<const std::uint8_t> bytes) {
  const auto format = guess_image_format(bytes);
  if (!format) return UNSUPPORTED_IMAGE_FORMAT;
  switch (*format) {
    case ImageFormat::Png:
      return 0;
    case ImageFormat::Jpeg:
      return 1;
    case ImageFormat::Gif:
      return 2;
    case ImageFormat::WebP:
      return 3;
    case ImageFormat::Tiff:
      return 5;
    case ImageFormat::Bmp:
      return 8;
    case ImageFormat::Ico:
      return 9;
    default:
      return UNSUPPORTED_IMAGE_FORMAT;
  }
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpeg";
    case ImageFormat::Gif:
      return "gif";
    case ImageFormat::WebP:
      return "webp";
    case ImageFormat::Tiff:
      return "tiff";
    case ImageFormat::Dds:
      return "dds";
    case ImageFormat::Bmp:
      return "bmp";
    case ImageFormat::Ico:
      return "ico";
    case ImageFormat::Radiance:
      return "radiance";
    case ImageFormat::Avif:
      return "avif";
    case ImageFormat::OpenExr:
      return "openexr";
    case ImageFormat::Qoi:
      return "qoi";
    case ImageFormat::Pnm:
      return "pnm";
    case ImageFormat::Farbfeld:
      return "farbfeld";
  }
  return "unknown";
}

}  // namespace kld::engine
