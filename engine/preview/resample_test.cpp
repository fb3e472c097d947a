/*
 * Pins the size arithmetic and the resampler to results worked out by hand. Most tests build a
 * flat picture with filled, overwrite some pixels or its declared size, resample it and compare
 * bytes or dimensions. The values are picked so that the exact mean is known, which makes a weight
 * sum that is off by a little, a swapped axis or a mixed-up channel show in the output. The last
 * test covers the two ways out without a picture, a tripped stop and the size cap.
 */
#include "engine/preview/resample.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/preview/preview_test_support.h"

namespace kld::engine {
namespace {

DecodedImage filled(std::uint32_t w, std::uint32_t h, PixelFormat f, std::uint8_t value) {
  DecodedImage im;
  im.format = f;
  // Declared and real size start out equal; a test that needs them to differ sets source_width and
  // source_height afterwards.
  im.width = im.source_width = w;
  im.height = im.source_height = h;
  im.pixels.assign(std::size_t{w} * h * bytes_per_pixel(f), value);
  return im;
}

// The callers' sizes: the preview box (small pictures enlarged), thumbnails,
// the reconstruction preview's reduction.
TEST(Resample, CallerSizes) {
  struct Case {
    const char* what;
    Size got;
    Size want;
  };
  // In the clamp case the factor is 4294967295 / 2, so the height reaches the limit and the width
  // is recomputed as 2147483647.5, which rounds away from zero to 2147483648.
  const Case cases[] = {
      {"preview 100x50", fit_size(100, 50, 1280, 900), {1280, 640}},
      {"preview 4000x3000", fit_size(4000, 3000, 1280, 900), {1200, 900}},
      {"preview 1280x900", fit_size(1280, 900, 1280, 900), {1280, 900}},
      {"preview 1x1", fit_size(1, 1, 1280, 900), {900, 900}},
      {"preview 8192x1", fit_size(8192, 1, 1280, 900), {1280, 1}},  // 0.156 rounds up to 1
      {"preview 1x8192", fit_size(1, 8192, 1280, 900), {1, 900}},
      {"thumbnail 100x50 at 256", thumbnail_size(100, 50, 256), {256, 128}},
      {"thumbnail 4000x3000 at 160", thumbnail_size(4000, 3000, 160), {160, 120}},
      {"thumbnail 3000x4000 at 512", thumbnail_size(3000, 4000, 512), {384, 512}},
      {"reduce 640x200", reduce_size(640, 200, 640), {640, 200}},
      {"reduce 641x100", reduce_size(641, 100, 640), {640, 100}},
      {"reduce 4096x3072", reduce_size(4096, 3072, 640), {640, 480}},
      {"reduce 10x10", reduce_size(10, 10, 640), {10, 10}},  // never enlarged
      // A side past 2^32 - 1 is set to it and the other recomputed.
      {"clamp", fit_size(1, 2, 4294967295u, 4294967295u), {2147483648u, 4294967295u}},
      {"clamp wide", fit_size(3, 1, 4294967295u, 4294967295u), {4294967295u, 1431655765u}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Area averaging: a flat picture stays flat in every format, a 2x2 block
// becomes its mean, enlarging repeats pixels, and a long run of taps
// averages exactly.
TEST(Resample, AreaAveraging) {
  for (PixelFormat f :
       {PixelFormat::Gray8, PixelFormat::GrayA8, PixelFormat::RGB8, PixelFormat::RGBA8}) {
    // 333 / 128 and 77 / 29 are not whole, so footprints cut through source pixels and weights are
    // uneven. The value 201 survives only if the weights of each pixel still add up to one.
    auto r = resize_image(filled(333, 77, f, 201), {128, 29});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, f);
    EXPECT_EQ(r->pixels.size(), std::size_t{128} * 29 * bytes_per_pixel(f));
    EXPECT_TRUE(
        std::all_of(r->pixels.begin(), r->pixels.end(), [](std::uint8_t v) { return v == 201; }));
    auto up = resize_image(filled(3, 2, f, 17), {1000, 701});
    ASSERT_TRUE(up);
    EXPECT_TRUE(
        std::all_of(up->pixels.begin(), up->pixels.end(), [](std::uint8_t v) { return v == 17; }));
  }
  DecodedImage quad = filled(2, 2, PixelFormat::Gray8, 0);
  quad.pixels = {0, 100, 200, 40};
  // Across, the rows become 50 and 120, held as 12,800 and 30,720. Down, each weighs 8192, and the
  // sum shifted by 22 is 85.
  auto mean = resize_image(quad, {1, 1});
  ASSERT_TRUE(mean);
  EXPECT_EQ(mean->pixels[0], 85);  // (0 + 100 + 200 + 40) / 4

  // At a scale of 0.5 each footprint lies inside one source pixel, so a single tap has the full
  // weight and nothing blends.
  auto big = resize_image(quad, {4, 4});
  ASSERT_TRUE(big);
  const std::vector<std::uint8_t> want = {0,   0,   100, 100, 0,   0,   100, 100,
                                          200, 200, 40,  40,  200, 200, 40,  40};
  EXPECT_EQ(big->pixels, want);

  DecodedImage ramp = filled(8192, 1, PixelFormat::Gray8, 0);
  for (std::size_t i = 0; i < ramp.pixels.size(); ++i)
    ramp.pixels[i] = static_cast<std::uint8_t>(i % 256);
  // Each of the 8192 taps weighs 16384 / 8192 = 2. The row stage keeps 127.5 as 32,640, so the
  // half is still there to be rounded up at the end.
  auto one = resize_image(ramp, {1, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixels[0], 128);  // mean of 0..255 is 127.5
  // Halving a picture of alternating columns averages each pair.
  DecodedImage stripes = filled(64, 4, PixelFormat::RGB8, 0);
  for (std::size_t x = 0; x < 64; ++x)
    for (std::size_t y = 0; y < 4; ++y)
      for (int c = 0; c < 3; ++c) stripes.pixels[(y * 64 + x) * 3 + c] = x % 2 ? 250 : 50;
  // Each footprint is exactly 2x2 source pixels, one column of 50 and one of 250, hence 150.
  auto half = resize_image(stripes, {32, 2});
  ASSERT_TRUE(half);
  EXPECT_TRUE(std::all_of(half->pixels.begin(), half->pixels.end(),
                          [](std::uint8_t v) { return v == 150; }));
}

// Picture orientation and channels survive: the top-left corner stays there.
TEST(Resample, KeepsOrientationAndChannels) {
  DecodedImage im = filled(100, 60, PixelFormat::RGBA8, 0);
  for (std::uint32_t y = 0; y < 30; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) {
      std::uint8_t* p = im.pixels.data() + (std::size_t{y} * 100 + x) * 4;
      p[0] = 255;
      p[3] = 128;
    }
  // The scale is 10 both ways, so the edges of the coloured quarter at x = 50 and y = 30 fall
  // between destination pixels and the corners keep exact values.
  auto r = resize_image(im, {10, 6});
  ASSERT_TRUE(r);
  const std::uint8_t* tl = r->pixels.data();
  // The last pixel, column 9 of row 5.
  const std::uint8_t* br = r->pixels.data() + (5 * 10 + 9) * 4;
  EXPECT_EQ(tl[0], 255);
  EXPECT_EQ(tl[1], 0);
  EXPECT_EQ(tl[3], 128);
  EXPECT_EQ(br[0], 0);
  EXPECT_EQ(br[3], 0);
}

TEST(Resample, FitReckonsFromTheDeclaredSize) {
  DecodedImage scaled = filled(1500, 1125, PixelFormat::RGB8, 9);
  scaled.source_width = 4000;
  scaled.source_height = 3000;
  // The factor comes from 4000x3000: min(0.32, 0.3) = 0.3. The samples are still read from the
  // 1500x1125 pixels present.
  auto r = fit_image(scaled, 1280, 900);
  ASSERT_TRUE(r);
  EXPECT_EQ(Size(r->width, r->height), Size(1200, 900));
}

TEST(Resample, StopAndCap) {
  // Three polls pass and the fourth trips, at destination row 3. The stop must outlive the call,
  // since fn() captures its address.
  preview_test::TrippingStop stop(3);
  auto r = resize_image(filled(400, 400, PixelFormat::RGB8, 1), {100, 100}, stop.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Stopped);
  EXPECT_EQ(stop.polls(), 4u);  // one poll per destination row
  // 8193 * 4096 * 4 is 134,234,112 bytes, a single column over the cap.
  auto huge = resize_image(filled(2, 2, PixelFormat::RGBA8, 1), {8193, 4096});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), DecodeError::Kind::Limits);
}

}  // namespace
}  // namespace kld::engine
