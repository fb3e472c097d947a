// The PNG walker's chunk events, CRC results and limits.
#include "zephrin/format/png.h"

#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/format/format_test_support.h"

namespace zephrin::format {
namespace {

using testing::Builder;
using testing::CountingWindow;

void chunk(Builder& w, std::string_view type, const std::vector<std::uint8_t>& data,
           bool good_crc = true) {
  w.be32(data.size());
  Builder body;
  body.text(type).raw(data);
  const std::uint32_t crc = kld::base::crc32(body.bytes());
  w.raw(body.bytes()).be32(good_crc ? crc : crc ^ 1);
}

// Signature, IHDR 2x3 (25 bytes), IDAT of 40 bytes (52) with a bad CRC, a
// chunk with a non-letter type (12), IEND (12): 109 bytes.
std::vector<std::uint8_t> sample() {
  Builder w;
  w.raw({PNG_SIGNATURE.begin(), PNG_SIGNATURE.end()});
  chunk(w, "IHDR", Builder().be32(2).be32(3).u8(8).u8(2).u8(0).u8(0).u8(0).take());
  chunk(w, "IDAT", std::vector<std::uint8_t>(40, 0x5A), false);
  chunk(w, "a1b2", {});
  chunk(w, "IEND", {});
  return w.take();
}

struct Seen {
  std::uint64_t index, offset, length;
  std::string type;
  bool fits;
  std::optional<bool> crc;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(Window& window, std::uint64_t limit_end, PngLimits limits) {
  PngWalker walker(window, 8, limit_end, limits);
  std::vector<Seen> out;
  for (;;) {
    auto c = walker.next();
    EXPECT_TRUE(c) << c.error().message();
    if (!c || !*c) break;
    std::optional<bool> crc;
    if ((*c)->fits) {
      auto matches = walker.crc_matches(**c);
      EXPECT_TRUE(matches);
      if (matches) crc = *matches;
    }
    out.push_back({(*c)->index, (*c)->offset, (*c)->length, (*c)->type_text(), (*c)->fits, crc});
  }
  return out;
}

TEST(PngWalker, ChunksWithTheirCrcsAndTheEnd) {
  const auto png = sample();
  ASSERT_EQ(png.size(), 109u);
  EXPECT_TRUE(is_png_signature(std::span(png).first(8)));
  EXPECT_FALSE(is_png_signature(std::span(png).first(7)));
  SpanWindow window(png);
  EXPECT_EQ(walk(window, png.size(), {100, 1'000}),
            (std::vector<Seen>{{1, 8, 13, "IHDR", true, true},
                               {2, 33, 40, "IDAT", true, false},
                               {3, 85, 0, "a1b2", true, true},
                               {4, 97, 0, "IEND", true, true}}));

  PngWalker walker(window, 8, png.size(), {100, 1'000});
  auto ihdr = walker.next();
  ASSERT_TRUE(ihdr && *ihdr);
  EXPECT_TRUE((*ihdr)->is("IHDR"));
  EXPECT_FALSE((*ihdr)->is("IHD"));
  EXPECT_TRUE((*ihdr)->type_is_letters());
  EXPECT_EQ((*ihdr)->end, 33u);
  EXPECT_EQ(walker.position(), 33u);
  auto size = walker.image_size(**ihdr);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 2u);
  EXPECT_EQ(size->height, 3u);
  walker.next();
  auto odd = walker.next();
  ASSERT_TRUE(odd && *odd);
  EXPECT_FALSE((*odd)->type_is_letters());
}

TEST(PngWalker, Limits) {
  const auto png = sample();
  SpanWindow window(png);
  // Chunks longer than the checksum limit are walked without their CRC.
  auto seen = walk(window, png.size(), {100, 20});
  EXPECT_EQ(seen[1].crc, std::nullopt);
  EXPECT_EQ(seen[0].crc, true);
  // The chunk count.
  EXPECT_EQ(walk(window, png.size(), {2, 1'000}).size(), 2u);
  // A limit end inside IDAT: its header is read, it does not fit, the walk ends.
  seen = walk(window, 60, {100, 1'000});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].fits);
  EXPECT_EQ(seen[1].crc, std::nullopt);
  // A limit end with no room for another header and CRC: no chunk at all.
  PngWalker short_walk(window, 33, 44, {100, 1'000});
  EXPECT_FALSE(*short_walk.next());
  EXPECT_EQ(short_walk.position(), 33u);
  PngWalker twelve(window, 85, 97, {100, 1'000});
  EXPECT_TRUE(*twelve.next());

  // The largest declared length: the chunk does not fit, nothing is read.
  Builder huge;
  huge.raw({PNG_SIGNATURE.begin(), PNG_SIGNATURE.end()}).be32(0xFFFFFFFF).text("IDAT").fill(8);
  SpanWindow hw(huge.bytes());
  auto h = walk(hw, huge.size(), {100, UINT64_MAX});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h[0].fits);
}

TEST(PngWalker, ReadsPassTheirErrorsOnAndChecksumInPieces) {
  auto png = sample();
  // The window ends inside IDAT's data: the CRC read fails at the window end.
  std::span<const std::uint8_t> cut = std::span(png).first(60);
  SpanWindow window(cut);
  PngWalker walker(window, 33, 200, {100, 1'000});
  auto c = walker.next();
  ASSERT_TRUE(c && *c);
  ASSERT_TRUE((*c)->fits);
  auto crc = walker.crc_matches(**c);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind(), WindowError::Kind::End);

  CountingWindow pieces(png, 16);
  PngWalker pw(pieces, 33, png.size(), {100, 1'000});
  auto idat = pw.next();
  ASSERT_TRUE(idat && *idat);
  const auto before = pieces.reads();
  EXPECT_EQ(*pw.crc_matches(**idat), false);
  EXPECT_EQ(pieces.reads() - before, 3u + 1u);  // 40 bytes of data in 16s, then the stored CRC
}

}  // namespace
}  // namespace zephrin::format
