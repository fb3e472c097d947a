#include "engine/preview/thumbnail.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/base64.h"
#include "engine/preview/candidate_preview_test_support.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/photo_test_support.h"
#include "engine/preview/preview_test_support.h"

namespace kld::engine {
namespace {

using preview_test::MemoryStream;

PreviewSubject photo(std::string name) { return {std::move(name), "Photos", "Good", nullptr}; }

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h) {
  DecodedImage image;
  image.format = PixelFormat::RGB8;
  image.width = image.source_width = w;
  image.height = image.source_height = h;
  image.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_preview_image(image, out));
  return out;
}

// A PNG of 1-bit grey rows (each with its filter byte) as `rows` holds them.
std::vector<std::uint8_t> grey_png(std::uint32_t w, std::uint32_t h,
                                   const std::vector<std::uint8_t>& rows) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(x >> shift));
  };
  auto chunk = [&](const char* kind, const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> header;
  be32(header, w);
  be32(header, h);
  header.insert(header.end(), {1, 0, 0, 0, 0});
  chunk("IHDR", header);
  uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> packed(size);
  EXPECT_EQ(::compress2(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9),
            Z_OK);
  packed.resize(size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

// The thumbnail's JPEG decoded back.
std::optional<DecodedImage> jpeg_of(const CandidatePreview& p) {
  const auto bytes = preview_test::base64_bytes(p.data);
  if (guess_image_format(bytes) != ImageFormat::Jpeg) return std::nullopt;
  auto image = decode_image_bytes(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

TEST(Thumbnail, RefusalsBeforeAnyRead) {
  kld::store::CandidateEntry entry;
  entry.row.kind = "Photos";
  entry.row.recoverable = true;
  const kld::store::SourceGate gate{};
  for (const std::uint32_t edge : {0u, 128u, 1024u, 257u})
    EXPECT_EQ(build_candidate_thumbnail(entry, edge, gate).error(), THUMBNAIL_BAD_SIZE) << edge;
  for (const auto& [kind, recoverable] : std::vector<std::pair<std::string, bool>>{
           {"Documents", true}, {"photos", true}, {"Photos", false}}) {
    entry.row.kind = kind;
    entry.row.recoverable = recoverable;
    EXPECT_EQ(build_candidate_thumbnail(entry, 256, gate).error(), THUMBNAIL_UNAVAILABLE) << kind;
  }
  // A Photos row whose first bytes show no image: nothing past them is read.
  MemoryStream text(std::vector<std::uint8_t>(100'000, 'a'));
  auto got = thumbnail_content_stream(text, photo("a.jpg"), 256);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), THUMBNAIL_NO_SIGNATURE);
  EXPECT_LE(text.reads(), 2u);
}

TEST(Thumbnail, SizesReadBudgetAndMetadata) {
  struct Case {
    std::uint32_t w, h, edge, want_w, want_h;
  };
  for (const Case c : {Case{100, 50, 256, 256, 128}, Case{4000, 3000, 160, 160, 120},
                       Case{50, 100, 512, 256, 512}, Case{1, 1, 160, 160, 160}}) {
    MemoryStream stream(png_of(c.w, c.h));
    auto got = thumbnail_content_stream(stream, photo("p.png"), c.edge);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, "image");
    EXPECT_EQ(got->mime, "image/jpeg");
    EXPECT_EQ(got->note, THUMBNAIL_NOTE);
    EXPECT_FALSE(got->truncated);
    ASSERT_TRUE(got->photo);  // no EXIF, still a record
    EXPECT_EQ(got->photo->status, "unsupported container");
    auto jpeg = jpeg_of(*got);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(jpeg->height, c.want_h) << c.w << "x" << c.h;
  }
  const auto small = png_of(64, 64);
  for (const auto& [size, ok] : std::vector<std::pair<std::uint64_t, bool>>{
           {THUMBNAIL_READ_BUDGET, true}, {THUMBNAIL_READ_BUDGET + 1, false}}) {
    auto bytes = small;
    bytes.resize(size, 0);
    MemoryStream stream(std::move(bytes));
    auto got = thumbnail_content_stream(stream, photo("p.png"), 160);
    EXPECT_EQ(got.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(got.error(), THUMBNAIL_TOO_LARGE);
    }
  }
  // A JPEG without EXIF, and stored metadata that wins over the file's.
  MemoryStream plain(photo_test::photo_fixture("plain.jpg"));
  auto no_exif = thumbnail_content_stream(plain, photo("plain.jpg"), 160);
  ASSERT_TRUE(no_exif) << no_exif.error();
  EXPECT_EQ(no_exif->photo->status, "not found within limits");
  PreviewSubject stored = photo("tagged.jpg");
  auto record = std::make_shared<PhotoMetadata>();
  record->status = "found";
  record->source = "stored";
  stored.photo = record;
  MemoryStream tagged(photo_test::photo_fixture("tagged.jpg"));
  auto kept = thumbnail_content_stream(tagged, stored, 160);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->photo, *record);
  // Signature right, bytes wrong.
  auto broken = preview_test::fixture("jpeg-baseline.jpg");
  broken.resize(40);
  MemoryStream damaged(std::move(broken));
  EXPECT_EQ(thumbnail_content_stream(damaged, photo("d.jpg"), 160).error(), THUMBNAIL_UNDECODABLE);
}

// A whole picture larger than the decoder admits is no damaged one: its
// thumbnail says what its preview says.
TEST(Thumbnail, PicturesPastTheDecodeLimitGetThePreviewsWording) {
  // A 1-bit grey PNG of 20000 x 20000, a few kilobytes.
  const std::uint32_t side = 20000;
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < side; ++y) raw.resize(raw.size() + 1 + (side + 7) / 8, 0);
  const auto png = grey_png(side, side, raw);
  MemoryStream stream(png);
  auto thumb = thumbnail_content_stream(stream, photo("large.png"), 160);
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error(), PREVIEW_DECODE_FAILED);
}

TEST(Thumbnail, RawFilesUseTheirEmbeddedJpegWithinEightMib) {
  // A RAW past the 12 MiB budget of ordinary images.
  auto nef = photo_test::photo_fixture("IMG_0001.nef");
  ASSERT_FALSE(nef.empty());
  nef.resize(13 * 1024 * 1024, 0);
  MemoryStream stream(nef);
  auto got = thumbnail_content_stream(stream, photo("IMG_0001.NEF"), 256);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->truncated);
  EXPECT_TRUE(got->note.starts_with("Embedded RAW JPEG at logical byte "));
  ASSERT_TRUE(got->photo);
  EXPECT_EQ(got->photo->make, "NIKON CORPORATION");
  EXPECT_TRUE(jpeg_of(*got));

  // The only embedded JPEG is longer than 8 MiB.
  photo_test::TiffBuilder t;
  std::vector<std::uint8_t> jpeg = preview_test::fixture("jpeg-baseline.jpg");
  jpeg.insert(jpeg.end() - 2, THUMBNAIL_RAW_REFERENCE_LIMIT, 0);
  const std::uint32_t at = t.blob(jpeg);
  t.first(t.directory({t.longs(513, at), t.longs(514, static_cast<std::uint32_t>(jpeg.size()))}));
  MemoryStream huge(t.bytes());
  EXPECT_EQ(thumbnail_content_stream(huge, photo("big.dng"), 256).error(), THUMBNAIL_NO_RAW_JPEG);
}

}  // namespace
}  // namespace kld::engine
