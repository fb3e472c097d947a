/*
 * Builds a small volume holding one JPEG in two runs, searches it for real and feeds the resulting
 * hypotheses to the review functions. The refusal cases alter either the volume or a copied
 * hypothesis between search and read-back and expect one exact message. The preview tests use
 * hand-made pixels instead, and the comparison tests edit read-backs in memory so that the
 * expected counts are known. Each test builds its own state, so no change reaches another test.
 */
#include "engine/reconstruct/review.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/preview/image_decode.h"
#include "engine/reconstruct/reconstruct_test_support.h"
#include "engine/reconstruct/search.h"

namespace kld::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using reconstruct_test::fixture;
using reconstruct_test::split_file;
using reconstruct_test::TestVolume;

// Cluster numbers on the test volume. The first run takes clusters 10 to 12, and both copies of
// the second run lie well clear of it and of each other.
constexpr std::uint64_t FIRST = 10;
constexpr std::uint64_t SECOND = 40;
constexpr std::uint64_t COPY = 80;

// t.jpg split after 3 clusters, its second run present twice: two
// hypotheses of the same bytes from different layouts.
struct Reviewed {
  TestVolume volume;
  Bytes file = fixture("t.jpg");
  ReconstructionAllocation allocation;
  std::vector<ReconstructionHypothesis> hypotheses;

  Reviewed() {
    split_file(volume, file, FIRST, 3, SECOND);
    volume.put(COPY, std::span<const std::uint8_t>(file).subspan(3 * volume.cluster));
    // Stops the search from trying longer second runs that end with the copy. A split after 2
    // clusters would start that run at cluster 79 and a split after 1 at cluster 78; with both
    // allocated, these layouts fail before they are assembled.
    volume.fs->allocated.insert(COPY - 1);
    volume.fs->allocated.insert(COPY - 2);
    allocation = volume.allocation(FIRST, file.size(), ReconstructionFormat::Jpeg, volume.source());
    auto report =
        search_reconstruction_hypotheses(*allocation.view, *volume.fs, allocation, "row", {}, {});
    // A failed search leaves the list empty, which is why the tests assert its size before they
    // index it.
    if (report) hypotheses = report->hypotheses;
  }
  std::expected<HypothesisReadBack, std::string> read(const ReconstructionHypothesis& h,
                                                      const ReconstructionStop& stop = {}) {
    // The source is taken again for each read, after a case has made its edits to the volume.
    allocation.view = volume.source();
    return read_back_hypothesis(*allocation.view, *volume.fs, allocation, h, stop);
  }
  std::uint64_t unit() const { return volume.cluster; }
};

TEST(ReconstructionReview, ReadBackGivesTheSearchedBytes) {
  Reviewed r;
  ASSERT_EQ(r.hypotheses.size(), 2u);
  auto back = r.read(r.hypotheses[0]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bytes, r.file);
  EXPECT_EQ(back->image.width, 800u);
  EXPECT_EQ(back->image.height, 600u);
}

TEST(ReconstructionReview, WhatChangedSinceTheSearch) {
  struct Case {
    const char* what;
    std::function<void(Reviewed&, ReconstructionHypothesis&)> change;
    std::string error;
  };
  // Where a case could break several rules, it is shaped so that the expected one is met first;
  // the texts are compared exactly.
  const std::vector<Case> cases = {
      {"a second-run cluster allocated",
       [](auto& r, auto&) { r.volume.fs->allocated.insert(SECOND + 5); }, REVIEW_ALLOCATED},
      {"a first-run cluster unknown",
       [](auto& r, auto&) { r.volume.fs->unknown.insert(FIRST + 1); }, REVIEW_ALLOCATED},
      {"a byte of the first run",
       [](auto& r, auto&) { r.volume.bytes[r.volume.offset(FIRST) + 3000] ^= 1; },
       REVIEW_FRAGMENT_CHANGED},
      {"a byte of the second run",
       [](auto& r, auto&) { r.volume.bytes[r.volume.offset(SECOND) + 100] ^= 1; },
       REVIEW_FRAGMENT_CHANGED},
      {"another first offset", [](auto& r, auto& h) { h.extents[0].offset += r.unit(); },
       REVIEW_LAYOUT},
      {"another length text", [](auto&, auto& h) { h.logical_bytes = "1"; }, REVIEW_LAYOUT},
      {"another format", [](auto&, auto& h) { h.format = ReconstructionFormat::Png; },
       REVIEW_LAYOUT},
      {"a width above 4,096", [](auto&, auto& h) { h.width = 4'097; }, REVIEW_LAYOUT},
      {"a source offset that disagrees", [](auto&, auto& h) { h.source_offsets[1] = "12"; },
       REVIEW_COORDINATES},
      {"a second run that continues the first",
       [](auto& r, auto& h) {
         // Cluster 13 directly follows the three clusters of the first run. The source offset text
         // is moved along with the extent, otherwise the coordinate check would answer instead of
         // the run check.
         h.extents[1].offset = r.volume.offset(FIRST + 3);
         h.source_offsets[1] = std::to_string(h.extents[1].offset);
       },
       REVIEW_RUNS},
      {"a second run overlapping the first",
       [](auto& r, auto& h) {
         // Cluster 11 lies inside the first run, clusters 10 to 12.
         h.extents[1].offset = r.volume.offset(FIRST + 1);
         h.source_offsets[1] = std::to_string(h.extents[1].offset);
       },
       REVIEW_RUNS},
      {"a second run past the scope",
       [](auto& r, auto& h) {
         // Two clusters are left before the end of the volume, but the second run is longer: the
         // first case above counts its sixth cluster, SECOND + 5, as part of it.
         h.extents[1].offset = r.volume.offset(r.volume.clusters - 2);
         h.source_offsets[1] = std::to_string(h.extents[1].offset);
       },
       REVIEW_OUTSIDE},
      {"another digest", [](auto&, auto& h) { h.sha256[0] = h.sha256[0] == 'a' ? 'b' : 'a'; },
       REVIEW_BYTES_CHANGED},
      {"another width", [](auto&, auto& h) { h.width = 799; }, REVIEW_DIMENSIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new volume and search for each case, because the changes edit the volume in place. The
    // hypothesis is a copy for the same reason.
    Reviewed r;
    ASSERT_EQ(r.hypotheses.size(), 2u);
    ReconstructionHypothesis h = r.hypotheses[0];
    c.change(r, h);
    auto back = r.read(h);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
}

TEST(ReconstructionReview, StopEndsTheReadBack) {
  Reviewed r;
  ASSERT_FALSE(r.hypotheses.empty());
  // Stops at the first, the fifth and the fortieth poll, so the read-back has to poll at least 40
  // times and pass the stop on from wherever it is.
  for (std::uint64_t after : {0, 5, 40}) {
    SCOPED_TRACE(after);
    std::uint64_t left = after;
    // Once the counter is 0 the callback keeps answering true. Testing for 0 first also keeps the
    // unsigned counter from wrapping below zero.
    auto back = r.read(r.hypotheses[0], [&] { return left == 0 || --left == 0; });
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), REVIEW_STOPPED);
  }
}

TEST(ReconstructionReview, PreviewFitsInto640) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  ReconstructionHypothesis h;
  h.id = "r09-x";
  // The longer side is cut to 640 and the other follows to the nearest whole pixel: 641 by 100
  // gives 99.8, so 100, and 100 by 700 gives 91.4, so 91. Smaller pictures are not enlarged.
  for (const Case& c : {Case{640, 200, 640, 200}, Case{641, 100, 640, 100},
                        Case{4'096, 3'072, 640, 480}, Case{100, 700, 91, 640}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    HypothesisReadBack back;
    back.image.format = PixelFormat::RGB8;
    back.image.width = back.image.source_width = c.w;
    back.image.height = back.image.source_height = c.h;
    back.image.pixels.resize(std::size_t{c.w} * c.h * 3);
    for (std::size_t i = 0; i < back.image.pixels.size(); ++i)
      back.image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    h.width = c.w;
    h.height = c.h;
    auto preview = encode_reconstruction_preview(h, back, {});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->width, c.pw);
    EXPECT_EQ(preview->height, c.ph);
    EXPECT_EQ(preview->original_width, c.w);
    EXPECT_EQ(preview->status, HYPOTHESIS_STATUS);
    EXPECT_EQ(preview->note, PREVIEW_NOTE);
    // The PNG itself, read by the codec layer: RGBA of the stated size.
    Bytes png(preview->png_base64.size());
    // EVP_DecodeBlock returns three bytes for each four characters and counts padding as data, so
    // its result can be up to two bytes too long.
    const int n = EVP_DecodeBlock(
        png.data(), reinterpret_cast<const unsigned char*>(preview->png_base64.data()),
        static_cast<int>(preview->png_base64.size()));
    ASSERT_GT(n, 0);
    // Counts the trailing equals signs: four characters ending in two of them give 4 - 1 - 1 = 2,
    // and the three decoded bytes shrink to one.
    const auto padding = preview->png_base64.size() - preview->png_base64.find_last_not_of('=') - 1;
    png.resize(static_cast<std::size_t>(n) - padding);
    auto decoded = decode_image_as(ImageFormat::Png, png, PREVIEW_DECODE_LIMITS);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.pw);
    EXPECT_EQ(decoded->height, c.ph);
    EXPECT_EQ(decoded->format, PixelFormat::RGBA8);
  }
  // The hypothesis still has the 1 by 1 size of the last case, which matches this image, so the
  // stop is the reason for the refusal.
  HypothesisReadBack stopped;
  stopped.image.width = stopped.image.height = 1;
  stopped.image.pixels = {1, 2, 3};
  auto refused = encode_reconstruction_preview(h, stopped, [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), REVIEW_STOPPED);
}

TEST(ReconstructionReview, SameBytesFromTwoLayouts) {
  Reviewed r;
  ASSERT_EQ(r.hypotheses.size(), 2u);
  auto left = r.read(r.hypotheses[0]);
  auto right = r.read(r.hypotheses[1]);
  ASSERT_TRUE(left && right);
  auto c = compare_hypothesis_bytes(r.hypotheses[0], r.hypotheses[1], *left, *right, {});
  ASSERT_TRUE(c) << c.error();
  // Both layouts start with the same three clusters; the rest of the file lies at 40 in one and at
  // 80 in the other.
  const std::uint64_t u = 3 * r.unit();
  EXPECT_TRUE(c->identical_reconstructed_bytes);
  EXPECT_FALSE(c->identical_ordered_layout);
  EXPECT_FALSE(c->first_different_logical_offset);
  EXPECT_EQ(c->common_prefix_bytes, std::to_string(r.file.size()));
  EXPECT_EQ(c->differing_bytes, "0");
  EXPECT_EQ(c->shared_physical_bytes, std::to_string(u));
  EXPECT_EQ(c->left_only_physical_bytes, std::to_string(r.file.size() - u));
  ASSERT_TRUE(c->pixel_difference);
  // 800 by 600 pixels were compared and none differs.
  EXPECT_EQ(*c->pixel_difference, (PixelDifference{480'000, 0, 0, 0}));
  EXPECT_EQ(c->left.hypothesis_id, r.hypotheses[0].id);
  EXPECT_EQ(c->right.hypothesis_id, r.hypotheses[1].id);
  EXPECT_EQ(c->note, COMPARISON_NOTE);
  // Compared with itself, the layout is identical and the whole file counts as shared.
  auto self = compare_hypothesis_bytes(r.hypotheses[0], r.hypotheses[0], *left, *left, {});
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->identical_ordered_layout);
  EXPECT_EQ(self->shared_physical_bytes, std::to_string(r.file.size()));
}

TEST(ReconstructionReview, DifferingBytesAndPictures) {
  Reviewed r;
  ASSERT_EQ(r.hypotheses.size(), 2u);
  auto left = r.read(r.hypotheses[0]);
  ASSERT_TRUE(left);
  HypothesisReadBack right = *left;
  // Two bytes differ, the first at 7,000. The common prefix is therefore 7,000 bytes long, the
  // same number as the offset.
  right.bytes[7'000] ^= 0x10;
  right.bytes[9'000] ^= 0x10;
  right.image.pixels[3] = static_cast<std::uint8_t>(right.image.pixels[3] + 9);  // pixel 1, red
  right.image.pixels[5] = static_cast<std::uint8_t>(right.image.pixels[5] - 4);  // pixel 1, blue
  auto c = compare_hypothesis_bytes(r.hypotheses[0], r.hypotheses[1], *left, right, {});
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->identical_reconstructed_bytes);
  EXPECT_EQ(c->differing_bytes, "2");
  EXPECT_EQ(c->first_different_logical_offset, std::optional<std::string>("7000"));
  EXPECT_EQ(c->common_prefix_bytes, "7000");
  ASSERT_TRUE(c->pixel_difference);
  EXPECT_EQ(c->pixel_difference->different_pixels, 1u);
  EXPECT_EQ(c->pixel_difference->max_channel_difference, 9);
  EXPECT_EQ(c->pixel_difference->absolute_channel_difference_sum, 13u);

  HypothesisReadBack smaller = *left;
  smaller.image = r.read(r.hypotheses[1])->image;
  // 400 by 1,200 is 480,000 pixels, just as 800 by 600 is, so the buffer still fits and the shape
  // alone rules out a pixel comparison.
  smaller.image.width = 400;
  smaller.image.height = 1'200;
  auto sized = compare_hypothesis_bytes(r.hypotheses[0], r.hypotheses[1], *left, smaller, {});
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_FALSE(sized->pixel_difference);
  EXPECT_TRUE(sized->identical_reconstructed_bytes);

  HypothesisReadBack shorter = *left;
  shorter.bytes.pop_back();
  auto lengths = compare_hypothesis_bytes(r.hypotheses[0], r.hypotheses[1], *left, shorter, {});
  ASSERT_FALSE(lengths);
  EXPECT_EQ(lengths.error(), REVIEW_LENGTHS);
}

}  // namespace
}  // namespace kld::engine
