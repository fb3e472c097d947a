/*
 * Checks validate_jpeg on short hand-written marker sequences and on images from make_jpeg. The
 * validate helper places the bytes at a nonzero offset between filler, runs the validator there
 * and unwraps the result. The tests then look at the length, the status and the checks, often by
 * index, so they depend on the order in which the walk records its checks: start marker, segment
 * sequence, dimensions, scan data, then the ending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/carve_test_support.h"

namespace zephrin::carve {
namespace {

using testing::FaultySource;
using testing::make_jpeg;
using testing::put;

// Validates the bytes placed at offset 100 of a source padded with `tail`
// bytes of 0x5A.
std::optional<CarveOutcome> validate(const std::vector<std::uint8_t>& jpeg,
                                     std::uint64_t max_size = 128 * 1'048'576,
                                     std::size_t tail = 64) {
  // The 100 leading bytes make a length wrongly counted from the source start show up as 100 too
  // many.
  std::vector<std::uint8_t> bytes(100, 0x11);
  bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  // The filler 0x5A contains no FF, so it cannot supply a marker. Tests about the region end pass
  // tail = 0 to have the source stop right after the image.
  bytes.insert(bytes.end(), tail, 0x5A);
  auto reader = new_region_reader(std::make_shared<FaultySource>(bytes), nullptr);
  auto r = validate_jpeg(reader, 100, max_size);
  EXPECT_TRUE(r) << r.error().message();
  // An error has already failed the expectation above; returning nothing then lets the caller's
  // ASSERT stop the test.
  return r ? *r : std::nullopt;
}

// Shortens each check to its name and a plus or minus, so one list shows both order and result.
std::vector<std::string> names(const CarveOutcome& o) {
  std::vector<std::string> out;
  for (const auto& c : o.checks) out.push_back(c.name + (c.passed ? "+" : "-"));
  return out;
}

TEST(JpegValidator, BareSoiEoiIsMostlyValid) {
  auto o = validate({0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->length, 4u);
  EXPECT_TRUE(o->end_found);
  EXPECT_EQ(o->status, ValidationStatus::MostlyValid);
  // The end marker is itself the one step walked, hence "1 segments walked".
  EXPECT_EQ(o->checks,
            (std::vector<ValidationCheck>{{"SOI", true, "start-of-image marker present"},
                                          {"segment sequence", true, "1 segments walked"},
                                          {"dimensions", false, "no frame header (SOF) seen"},
                                          {"scan data", false, "no start-of-scan segment"},
                                          {"EOI", true, "end-of-image marker found"}}));
  EXPECT_FALSE(o->type_id || o->description || o->extension);
}

TEST(JpegValidator, BaselineImageEndsInScanModeAndIsValid) {
  auto jpeg = make_jpeg(100, 50, 5'000);
  auto o = validate(jpeg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->length, jpeg.size());
  EXPECT_TRUE(o->end_found);
  EXPECT_EQ(o->status, ValidationStatus::Valid);
  EXPECT_EQ(o->checks[2].detail, "100\u00D750");
  EXPECT_EQ(o->checks[3].detail, "1 scan(s)");
  EXPECT_THAT(names(*o), ::testing::ElementsAre("SOI+", "segment sequence+", "dimensions+",
                                                "scan data+", "EOI+"));

  // The end marker is still found and the length is complete, but it is met in scan mode, where
  // the failed dimensions check counts towards the status.
  auto no_frame = make_jpeg(100, 50, 5'000, false);
  auto d = validate(no_frame);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, no_frame.size());
  EXPECT_EQ(d->status, ValidationStatus::Damaged);
  EXPECT_EQ(d->checks[2].detail, "no frame header (SOF) seen");

  // A frame header with width 0 was seen, so the text differs from the one for a missing header.
  auto zero = make_jpeg(0, 50, 100);
  EXPECT_EQ(validate(zero)->checks[2], (ValidationCheck{"dimensions", false, "zero-sized frame"}));
}

TEST(JpegValidator, ScanDataMarkers) {
  // FF 00, FF FF and restart markers stay in the scan; FF C4 goes back to
  // marker mode (a table between progressive scans); FF DB is invalid.
  std::vector<std::uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x10, 0xFF,
                                 0x00, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0xD3, 0x30};
  // The FF C4 segment leaves the scan and the second FF DA opens another, which gives two scans.
  // The closing FF D9 is then met in scan mode.
  put(j, {0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0x40, 0xFF, 0xD9});
  auto o = validate(j);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->length, j.size());
  EXPECT_EQ(o->checks[3].detail, "2 scan(s)");
  EXPECT_EQ(o->status, ValidationStatus::Damaged);  // no frame header

  // The scan data starts at byte 6 and holds two bytes, so the invalid marker lies at 8 and the
  // object ends there.
  std::vector<std::uint8_t> bad = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x10, 0x11, 0xFF, 0xDB};
  auto b = validate(bad);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 8u);
  EXPECT_EQ(b->status, ValidationStatus::Damaged);
  EXPECT_EQ(b->checks.back(),
            (ValidationCheck{"entropy data", false,
                             "invalid marker FFDB inside the scan data: the file is truncated or "
                             "fragmented here"}));
}

TEST(JpegValidator, BadLengthAndBadMarker) {
  // The length field counts its own two bytes, so 0 and 1 are impossible values. The object ends
  // at byte 2, in front of the faulty segment.
  for (int len : {0, 1}) {
    auto o = validate({0xFF, 0xD8, 0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(len)});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->length, 2u);
    EXPECT_EQ(o->status, ValidationStatus::Damaged);
    EXPECT_EQ(o->checks.back(),
              (ValidationCheck{"segment sequence", false, "segment FFE1 has an invalid length"}));
  }
  // The byte after the start marker is not FF, so the first step fails and the object is Invalid
  // rather than Damaged.
  auto g = validate({0xFF, 0xD8, 0x12, 0x34});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->length, 2u);
  EXPECT_EQ(g->status, ValidationStatus::Invalid);
  EXPECT_EQ(g->checks.back(),
            (ValidationCheck{"segment sequence", false, "expected a marker at 2 bytes, found 12"}));
  EXPECT_EQ(g->checks[1].detail, "1 segments walked");
  // At the third step the same fault only damages.
  auto late = validate({0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0x01, 0x07});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, ValidationStatus::Damaged);
  EXPECT_EQ(late->checks[1].detail, "3 segments walked");
}

TEST(JpegValidator, ScanDataWithoutMarkerBytesEndsAtTheFirstFullWindow) {
  std::vector<std::uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  // More zeros than one 262144-byte window holds, so a full window without FF is seen before the
  // source ends. The object stops at byte 6, where the scan data starts.
  j.resize(j.size() + 600'000, 0x00);
  auto o = validate(j, 128 * 1'048'576, 0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->length, 6u);
  EXPECT_FALSE(o->end_found);
  EXPECT_EQ(o->checks.back().detail,
            "no marker byte in the 262144 bytes after offset 6: the image data ends here "
            "(overwritten or discarded)");
}

TEST(JpegValidator, SizeLimitAndRegionEnd) {
  auto jpeg = make_jpeg(64, 64, 20'000);
  auto o = validate(jpeg, 10'000);
  ASSERT_TRUE(o);
  // Checks an upper bound for the length instead of an exact value.
  EXPECT_LE(o->length, 10'000u);
  EXPECT_FALSE(o->end_found);
  EXPECT_EQ(o->status, ValidationStatus::Damaged);
  EXPECT_EQ(o->checks.back(),
            (ValidationCheck{"EOI", false, "end-of-image marker not found within the size limit"}));

  // A segment whose length field lies past the end of the source.
  auto cut = validate({0xFF, 0xD8, 0xFF, 0xE0, 0x00}, 128 * 1'048'576, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->length, 5u);
  EXPECT_EQ(cut->status, ValidationStatus::Damaged);
  EXPECT_THAT(names(*cut), ::testing::ElementsAre("SOI+", "region end-"));

  // Fewer than two bytes, or no SOI: no object.
  EXPECT_FALSE(validate({0xFF}, 100, 0));
  EXPECT_FALSE(validate({0xFF, 0xD9, 0xFF}));
}

TEST(JpegValidator, StepLimitEndsAsOutOfRoom) {
  // 70,000 fill bytes in marker mode: each one is a step.
  std::vector<std::uint8_t> j = {0xFF, 0xD8};
  // More fill bytes than the step limit, so the walk stops inside them and the real end marker
  // behind them is not reached.
  j.resize(2 + 70'000, 0xFF);
  put(j, {0xFF, 0xD9});
  auto o = validate(j);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->end_found);
  // The limit is tested before the count goes up, so the count stops at exactly 65536.
  EXPECT_EQ(o->checks[1].detail, "65536 segments walked");
  EXPECT_EQ(o->checks.back().name, "EOI");
  EXPECT_FALSE(o->checks.back().passed);
}

}  // namespace
}  // namespace zephrin::carve
