/*
 * Names the raster format of a byte buffer from its first bytes, and gives each format a short
 * name and a numeric code. Recognition walks a table of masked patterns; the name and the code
 * come from a second table indexed by the enumerator's value. Recognising a format does not mean
 * it can be decoded: known formats without a decoder share one code with unknown bytes. Both
 * tables are constant, so nothing here changes at run time.
 */
#include "engine/preview/image_format.h"

#include <array>

namespace kld::engine {

namespace {

// The input is masked before the comparison but the pattern is not, so a pattern byte under a zero
// mask must itself be 0. Patterns holding zero bytes need the sv suffix, or they would end at the
// first zero.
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

struct FormatInfo {
  ImageFormat format;
  std::string_view name;
  std::uint8_t code;  // the decoded formats' codes; 255 for the others
};

// Codes are not enumerator values: Tiff is enumerator 4 with code 5, Bmp is 6 with code 8. Look
// the code up here instead of casting the enumerator.
constexpr std::array<FormatInfo, 14> FORMATS{{
    {ImageFormat::Png, "png", 0},
    {ImageFormat::Jpeg, "jpeg", 1},
    {ImageFormat::Gif, "gif", 2},
    {ImageFormat::WebP, "webp", 3},
    {ImageFormat::Tiff, "tiff", 5},
    {ImageFormat::Dds, "dds", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::Bmp, "bmp", 8},
    {ImageFormat::Ico, "ico", 9},
    {ImageFormat::Radiance, "radiance", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::Avif, "avif", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::OpenExr, "openexr", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::Qoi, "qoi", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::Pnm, "pnm", UNSUPPORTED_IMAGE_FORMAT},
    {ImageFormat::Farbfeld, "farbfeld", UNSUPPORTED_IMAGE_FORMAT},
}};

// Every enumerator has its row, in enumerator order.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < FORMATS.size(); ++i)
    if (static_cast<std::size_t>(FORMATS[i].format) != i) return false;
  return true;
}
// A row out of place stops the build; otherwise info_of would return another format's name and
// code.
static_assert(rows_in_order());

// The enumerator is the index, so format must be one of the named values.
const FormatInfo& info_of(ImageFormat format) { return FORMATS[static_cast<std::size_t>(format)]; }

bool matches(const Signature& s, std::span<const std::uint8_t> bytes) {
  // A buffer shorter than the pattern never matches: seven bytes of the PNG signature are not
  // enough.
  if (bytes.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    // For WebP, bytes 4 to 7 have mask 0, so any file size passes; byte 8 lies past the mask's
    // end, gets FF and must be 'W'.
    const auto mask = i < s.mask.size() ? static_cast<std::uint8_t>(s.mask[i]) : std::uint8_t{0xFF};
    // The cast matters where char is signed: 0x89 would be negative there and never equal the
    // input byte.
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
  return info_of(format).code != UNSUPPORTED_IMAGE_FORMAT;
}

std::uint8_t supported_image_format(std::span<const std::uint8_t> bytes) {
  const auto format = guess_image_format(bytes);
  // 255 covers both no signature and a format without a decoder; guess_image_format tells them
  // apart.
  return format ? info_of(*format).code : UNSUPPORTED_IMAGE_FORMAT;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view image_format_name(ImageFormat format) { return info_of(format).name; }

}  // namespace kld::engine
