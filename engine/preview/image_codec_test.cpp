// The decoders on pictures the real tools made (tests/fixtures/build-images.sh).
// The independent readers (identify, PIL, djpeg, dwebp) are held against the
// same pictures in tests/tools/image_test.sh; here the decoders are held to
// each other and to the rules the callers rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/preview/image_decode.h"
#include "engine/preview/preview_test_support.h"
#include "engine/preview/resample.h"

namespace kld::engine {
namespace {

using preview_test::fixture;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ImageCodec, SignatureTableInOrderWithMasks) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::optional<ImageFormat> format;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"sv, ImageFormat::Png, 0},
      {"\x89PNG\r\n\x1a"sv, std::nullopt, 255},  // shorter than the pattern
      {"\xff\xd8\xff\xe0"sv, ImageFormat::Jpeg, 1},
      {"\xff\xd8\xfe"sv, std::nullopt, 255},
      {"GIF89a"sv, ImageFormat::Gif, 2},
      {"GIF87a"sv, ImageFormat::Gif, 2},
      {"GIF88a"sv, std::nullopt, 255},
      {"RIFF\x12\x34\x56\x78WEBPVP8 "sv, ImageFormat::WebP, 3},  // size bytes masked out
      {"RIFF\x12\x34\x56\x78WAVE"sv, std::nullopt, 255},
      {"MM\0*"sv, ImageFormat::Tiff, 5},
      {"II*\0"sv, ImageFormat::Tiff, 5},
      {"II\0*"sv, std::nullopt, 255},
      {"DDS \x7c"sv, ImageFormat::Dds, 255},
      {"BMxx"sv, ImageFormat::Bmp, 8},
      {"\0\0\1\0\1\0"sv, ImageFormat::Ico, 9},
      {"\0\0\2\0\1\0"sv, std::nullopt, 255},  // a cursor is not in the table
      {"#?RADIANCE\n"sv, ImageFormat::Radiance, 255},
      {"\0\0\0\x1c"
       "ftypavif"sv,
       ImageFormat::Avif, 255},  // bytes 2 and 3 masked out
      {"\0\0\xab\xcd"
       "ftypavif"sv,
       ImageFormat::Avif, 255},
      {"\0\1\0\x1c"
       "ftypavif"sv,
       std::nullopt, 255},  // byte 1 is not masked
      {"\x76\x2f\x31\x01"sv, ImageFormat::OpenExr, 255},
      {"qoif"sv, ImageFormat::Qoi, 255},
      {"P1"sv, ImageFormat::Pnm, 255},
      {"P4\n"sv, ImageFormat::Pnm, 255},
      {"P7"sv, ImageFormat::Pnm, 255},
      {"P8"sv, std::nullopt, 255},
      {"farbfeld"sv, ImageFormat::Farbfeld, 255},
      {""sv, std::nullopt, 255},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.bytes);
    EXPECT_EQ(guess_image_format(b), c.format) << ::testing::PrintToString(b);
    EXPECT_EQ(supported_image_format(b), c.code) << ::testing::PrintToString(b);
  }
}

// The seven signatures no decoder reads, on files the real tools made.
TEST(ImageCodec, UnsupportedSignaturesAreCode255AndNotDecoded) {
  for (const char* name : {"other.dds", "other.hdr", "other.avif", "other.exr", "other.qoi",
                           "other.ppm", "other.ff"}) {
    const auto b = fixture(name);
    ASSERT_FALSE(b.empty()) << name;
    ASSERT_TRUE(guess_image_format(b).has_value()) << name;
    EXPECT_FALSE(is_decodable_format(*guess_image_format(b))) << name;
    EXPECT_EQ(supported_image_format(b), UNSUPPORTED_IMAGE_FORMAT) << name;
    auto decoded = decode_image_bytes(b);
    ASSERT_FALSE(decoded) << name;
    EXPECT_EQ(decoded.error().kind(), DecodeError::Kind::Unsupported) << name;
  }
}

// Every content picture decodes to 320 x 240 (icons: their largest entry) in
// the pixel format the manifest names; its header says the same.
TEST(ImageCodec, EveryFixtureDecodesInItsPixelFormat) {
  for (const auto& entry : preview_test::manifest()) {
    const auto b = fixture(entry.name);
    auto image = decode_image_bytes(b);
    ASSERT_TRUE(image) << entry.name << ": " << image.error().message();
    EXPECT_EQ(pixel_format_name(image->format), entry.colour) << entry.name;
    EXPECT_EQ(image->pixels.size(), image->stride() * image->height) << entry.name;
    auto header = read_image_header(*guess_image_format(b), b, PREVIEW_DECODE_LIMITS);
    ASSERT_TRUE(header) << entry.name << ": " << header.error().message();
    EXPECT_EQ(header->width, image->width) << entry.name;
    EXPECT_EQ(header->height, image->height) << entry.name;
    EXPECT_EQ(header->format, image->format) << entry.name;
    if (!entry.name.starts_with("ico-")) {
      EXPECT_EQ(image->width, 320u) << entry.name;
      EXPECT_EQ(image->height, 240u) << entry.name;
    }
  }
}

// One picture stored losslessly in many ways decodes to the same pixels.
TEST(ImageCodec, LosslessFormsAgreeSampleForSample) {
  auto reference = decode_image_bytes(fixture("png-rgb.png"));
  ASSERT_TRUE(reference);
  for (const char* name : {"png-interlaced.png", "png-rgb16.png", "webp-lossless.webp",
                           "tiff-lzw.tif", "tiff-zip.tif", "tiff-tiled.tif", "tiff-separate.tif",
                           "tiff-rgb16.tif", "bmp-24.bmp", "bmp-topdown.bmp", "bmp-core.bmp"}) {
    auto image = decode_image_bytes(fixture(name));
    ASSERT_TRUE(image) << name << ": " << image.error().message();
    ASSERT_EQ(image->format, PixelFormat::RGB8) << name;
    EXPECT_EQ(image->pixels, reference->pixels) << name;
  }
}

// A JPEG that ends before its end marker fails; the same bytes with FF D9
// appended decode (damaged data up to a marker is tolerated).
TEST(ImageCodec, JpegMustReachItsEndMarker) {
  auto cut = decode_image_bytes(fixture("jpeg-cut.jpg"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), DecodeError::Kind::Malformed);
  auto mended = decode_image_bytes(fixture("jpeg-cut-eoi.jpg"));
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(mended->width, 320u);
  EXPECT_EQ(mended->height, 240u);
  // The intact rows are the intact file's.
  auto whole = decode_image_bytes(fixture("jpeg-baseline.jpg"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(whole->pixels.begin(), whole->pixels.begin() + whole->stride() * 16,
                         mended->pixels.begin()));
}

// Past 500 scans a progressive JPEG is refused; 400 decode.
TEST(ImageCodec, JpegScanCountIsBounded) {
  auto many = decode_image_bytes(fixture("jpeg-scans-526.jpg"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind(), DecodeError::Kind::Malformed);
  EXPECT_NE(many.error().message().find("500 scans"), std::string::npos) << many.error().message();
  auto fewer = decode_image_bytes(fixture("jpeg-scans-400.jpg"));
  ASSERT_TRUE(fewer) << fewer.error().message();
}

double mean_difference(const DecodedImage& a, const DecodedImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return a.pixels.empty() ? 0 : sum / static_cast<double>(a.pixels.size());
}

// With a size hint a JPEG decodes at the smallest DCT scale that still
// covers the fitted size; fitting it gives the size and nearly the pixels of
// the full decode fitted.
TEST(ImageCodec, JpegSizeHintDecodesSmallerButFitsTheSame) {
  const auto b = fixture("size-4000x3000.jpg");
  auto full = decode_image_bytes(b);
  auto hinted = decode_image_bytes(b, PREVIEW_DECODE_LIMITS, {}, SizeHint{1280, 900});
  ASSERT_TRUE(full && hinted);
  EXPECT_EQ(hinted->source_width, 4000u);
  EXPECT_EQ(hinted->source_height, 3000u);
  EXPECT_EQ(hinted->width, 1500u);  // 3/8 covers 1200 x 900; 2/8 does not
  EXPECT_EQ(hinted->height, 1125u);
  auto a = fit_image(*full, 1280, 900), c = fit_image(*hinted, 1280, 900);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(Size(a->width, a->height), Size(1200, 900));
  EXPECT_EQ(Size(c->width, c->height), Size(1200, 900));
  EXPECT_LT(mean_difference(*a, *c), 2.0);
  // A thumbnail box lets it go down to 1/8.
  auto small = decode_image_bytes(b, PREVIEW_DECODE_LIMITS, {}, SizeHint{160, 160});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 500u);
  // Limits stay on the header's size: a hint does not let 8193 through.
  auto wide =
      decode_image_bytes(fixture("size-8193x1.jpg"), PREVIEW_DECODE_LIMITS, {}, SizeHint{160, 160});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), DecodeError::Kind::Limits);
}

// A reconstruction is decoded as the format it is given, and only at the
// size the structural walk found.
TEST(ImageCodec, ReconstructionDecodeTakesFormatAndSize) {
  const auto png = fixture("png-rgb.png");
  const auto jpeg = fixture("jpeg-baseline.jpg");
  EXPECT_TRUE(reconstruction_decodes(ImageFormat::Png, png, 320, 240));
  EXPECT_TRUE(reconstruction_decodes(ImageFormat::Jpeg, jpeg, 320, 240));
  EXPECT_FALSE(reconstruction_decodes(ImageFormat::Png, png, 320, 241));
  EXPECT_FALSE(reconstruction_decodes(ImageFormat::Jpeg, png, 320, 240));  // no guessing
  EXPECT_FALSE(reconstruction_decodes(ImageFormat::Png, jpeg, 320, 240));
  EXPECT_FALSE(reconstruction_decodes(ImageFormat::Gif, fixture("gif-interlaced.gif"), 320, 240));
  EXPECT_TRUE(reconstruction_decodes(ImageFormat::Png, fixture("size-4096x1.png"), 4096, 1));
  auto wide = decode_reconstruction_bytes(ImageFormat::Png, fixture("size-4097x1.png"), 4097, 1);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), DecodeError::Kind::Limits);
}

// Damaged bytes of every format: refusals, never a crash (the fuzz targets
// go further). Each fixture cut at several points and with bytes flipped.
TEST(ImageCodec, DamagedFixturesAreRefusedOrDecodedCleanly) {
  for (const auto& entry : preview_test::manifest()) {
    const auto whole = fixture(entry.name);
    for (std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{40}, whole.size() / 3,
                            whole.size() / 2, whole.size() - 1}) {
      std::vector<std::uint8_t> part(whole.begin(), whole.begin() + std::min(cut, whole.size()));
      auto r = decode_image_bytes(part);
      if (r) {
        EXPECT_EQ(r->pixels.size(), r->stride() * r->height) << entry.name << " cut " << cut;
      }
    }
    std::vector<std::uint8_t> flipped = whole;
    for (std::size_t i = 12; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
    auto r = decode_image_bytes(flipped);
    if (r) {
      EXPECT_EQ(r->pixels.size(), r->stride() * r->height) << entry.name << " flipped";
    }
  }
}

}  // namespace
}  // namespace kld::engine
