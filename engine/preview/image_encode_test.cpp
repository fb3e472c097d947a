// The encoders. The PNGs and JPEGs they write are also checked by pngcheck
// and identify in tests/tools/image_test.sh.
#include <gtest/gtest.h>

#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/preview_test_support.h"

namespace kld::engine {
namespace {

using preview_test::fixture;

DecodedImage pattern(std::uint32_t w, std::uint32_t h, PixelFormat f) {
  DecodedImage im;
  im.format = f;
  im.width = im.source_width = w;
  im.height = im.source_height = h;
  im.pixels.resize(std::size_t{w} * h * bytes_per_pixel(f));
  // Bits 24 to 31 of the product become the sample: i = 0, 1, 2, 3 gives 0, 158, 60, 218.
  // Neighbours differ widely and every run gives the same bytes, so lost or shifted samples show
  // up.
  for (std::size_t i = 0; i < im.pixels.size(); ++i)
    im.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  return im;
}

// PNG keeps the picture's own pixel format, losslessly, under both settings.
TEST(ImageEncode, PngKeepsFormatAndSamples) {
  for (PixelFormat f :
       {PixelFormat::Gray8, PixelFormat::GrayA8, PixelFormat::RGB8, PixelFormat::RGBA8}) {
    const DecodedImage im = pattern(37, 23, f);
    std::vector<std::uint8_t> sink = {1, 2, 3};  // the encoder appends
    ASSERT_TRUE(encode_preview_image(im, sink));
    ASSERT_GT(sink.size(), 3u);
    EXPECT_EQ(sink[0], 1);
    // What follows the three old bytes must be a complete PNG by itself, so it is cut out and
    // decoded alone.
    std::vector<std::uint8_t> png(sink.begin() + 3, sink.end());
    auto back = decode_image_bytes(png);
    ASSERT_TRUE(back) << back.error().message();
    // Equal formats show that the encoder did not widen grey to RGB or add an alpha channel.
    EXPECT_EQ(back->format, f);
    EXPECT_EQ(back->pixels, im.pixels);

    auto fast = encode_png_bytes(im);
    ASSERT_TRUE(fast);
    auto again = decode_image_bytes(*fast);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels, im.pixels);
  }
}

TEST(ImageEncode, InvalidBuffersAreRefused) {
  DecodedImage bad = pattern(10, 10, PixelFormat::RGB8);
  // 10 x 10 RGB8 needs 300 bytes; with 299 the buffer no longer matches its declared size.
  bad.pixels.pop_back();
  std::vector<std::uint8_t> sink;
  auto r = encode_preview_image(bad, sink);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  // A refusal must come before anything is appended, or the caller's sink would hold part of a
  // file.
  EXPECT_TRUE(sink.empty());
  EXPECT_FALSE(encode_png_bytes(bad));
  EXPECT_FALSE(encode_jpeg(bad, 75));
  EXPECT_FALSE(encode_jpeg(pattern(4, 4, PixelFormat::RGBA8), 75));  // RGB8 only
  // The picture is valid here; only the quality, below the minimum of 1, is at fault.
  EXPECT_FALSE(encode_jpeg(pattern(4, 4, PixelFormat::RGB8), 0));
}

// The thumbnail JPEG is 8-bit RGB whatever the picture held, and decodes to
// its size and nearly its samples.
TEST(ImageEncode, ThumbnailJpegIsRgbAndClose) {
  auto source = decode_image_bytes(fixture("png-rgba.png"));
  ASSERT_TRUE(source);
  auto jpeg = encode_thumbnail_jpeg(*source);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto back = decode_image_bytes(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, PixelFormat::RGB8);
  EXPECT_EQ(back->width, source->width);
  EXPECT_EQ(back->height, source->height);
  // The source has alpha and the JPEG has none, so the source is reduced to three samples per
  // pixel before the two arrays are compared index by index.
  const DecodedImage rgb = to_rgb8(*source);
  double sum = 0;
  // The 8-bit samples are promoted to int before subtracting, so 10 - 20 is -10 and counts as 10
  // instead of wrapping to 246.
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i)
    sum += std::abs(rgb.pixels[i] - back->pixels[i]);
  // JPEG is lossy, so the bound is on the mean difference per sample, not on each one.
  EXPECT_LT(sum / static_cast<double>(rgb.pixels.size()), 6.0);
  // Grey input shows that the conversion to RGB happens before encoding; a one-component JPEG
  // would not come back as RGB8.
  auto grey = encode_thumbnail_jpeg(pattern(16, 16, PixelFormat::Gray8));
  ASSERT_TRUE(grey);
  auto grey_back = decode_image_bytes(*grey);
  ASSERT_TRUE(grey_back);
  EXPECT_EQ(grey_back->format, PixelFormat::RGB8);
}

TEST(ImageEncode, Conversions) {
  DecodedImage ga = pattern(2, 1, PixelFormat::GrayA8);
  // Replaces the generated samples with values easy to follow; the count must stay 2 x 1 x 2 = 4.
  ga.pixels = {10, 20, 30, 40};
  // Grey is repeated three times and alpha kept: (10, 20) becomes (10, 10, 10, 20).
  EXPECT_EQ(to_rgba8(ga).pixels, (std::vector<std::uint8_t>{10, 10, 10, 20, 30, 30, 30, 40}));
  // Alpha is dropped, not blended: 10 stays 10 although its alpha is 20.
  EXPECT_EQ(to_rgb8(ga).pixels, (std::vector<std::uint8_t>{10, 10, 10, 30, 30, 30}));
  DecodedImage rgb = pattern(1, 1, PixelFormat::RGB8);
  rgb.pixels = {1, 2, 3};
  // A picture without alpha becomes fully opaque.
  EXPECT_EQ(to_rgba8(rgb).pixels, (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

}  // namespace
}  // namespace kld::engine
