/*
 * Pins the JSON text and the reading errors of PhotoMetadata, then the rules for raw EXIF values.
 * The first test compares exact texts, so a changed key, key order or message shows up here. The
 * second goes through accepted and refused values on both sides of the limits.
 */
#include "engine/records/photo_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/json/json_test_support.h"
#include "engine/records/records_test_support.h"

namespace kld::engine {
namespace {

using testing::bare_photo;
using testing::error_of;
using testing::expect_forms;
using testing::photo;
using testing::read_all;
using testing::text_of;

TEST(PhotoMetadata, WrittenWithEveryKey) {
  // With just the two required members set, the expected text shows the other 14 keys written as
  // null.
  const PhotoMetadata unsupported = bare_photo("unsupported container", "Photo metadata");
  EXPECT_EQ(text_of(unsupported),
            "{\"status\":\"unsupported container\",\"source\":\"Photo metadata\","
            "\"date_source\":null,\"date_taken\":null,\"date_digitized\":null,"
            "\"exif_modified\":null,\"date_offset\":null,\"make\":null,\"model\":null,"
            "\"lens\":null,\"orientation\":null,\"width\":null,\"height\":null,\"iso\":null,"
            "\"aperture\":null,\"shutter\":null}");
  expect_forms(photo(), read_photo_metadata);
  // Members are matched by name, so their order is free, and the unknown key "note" is skipped
  // with its value.
  EXPECT_EQ(read_all("{\"source\":\"x\",\"status\":\"y\",\"note\":[1]}", read_photo_metadata),
            bare_photo("y", "x"));
  EXPECT_EQ(error_of("{\"source\":\"x\"}", read_photo_metadata), "missing field `status`");
  EXPECT_EQ(error_of("{\"status\":\"y\",\"source\":\"x\",\"iso\":-1}", read_photo_metadata),
            "invalid value: integer `-1`, expected u32");
  // The record may also come as an array, which has to hold all 16 elements, optional ones
  // included.
  EXPECT_EQ(error_of("[\"y\",\"x\"]", read_photo_metadata),
            "invalid length 2, expected struct PhotoMetadata with 16 elements");
  EXPECT_EQ(visit_photo_metadata_field("shutter"), 15u);
}

TEST(PhotoMetadata, ExifValueRules) {
  EXPECT_EQ(exif_date_text("2024:02:29 10:00:00"), "2024-02-29T10:00:00");
  // The length 24 is given because a plain literal would end at the NUL: 19 characters of date,
  // the NUL and four of junk.
  EXPECT_EQ(exif_date_text(std::string("2024:02:29 10:00:00\0junk", 24)), "2024-02-29T10:00:00");
  EXPECT_EQ(exif_date_text("  2000:02:29 23:59:59 "), "2000-02-29T23:59:59");
  for (const char* bad : {"2024:02:30 10:00:00", "2100:02:29 00:00:00", "0000:01:01 00:00:00",
                          "2024:13:01 00:00:00", "2024:01:01 24:00:00", "2024:01:01 00:60:00",
                          "2024-01-01 00:00:00", "2024:1:01 00:00:00", ""}) {
    EXPECT_EQ(exif_date_text(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(exif_offset_text("+05:30", true), "+05:30");
  EXPECT_EQ(exif_offset_text("+05:30", false), std::nullopt);
  EXPECT_EQ(exif_offset_text("+24:00", true), std::nullopt);
  EXPECT_EQ(exif_offset_text("-00:60", true), std::nullopt);
  EXPECT_EQ(exif_offset_text("05:30", true), std::nullopt);
  // Eight bytes: "Maker", a blank, the NUL and "x". The blank goes because trimming follows the
  // cut.
  EXPECT_EQ(exif_ascii_text(std::string("Maker \0x", 8)), "Maker");
  EXPECT_EQ(exif_ascii_text("   "), std::nullopt);
  // The literal is split so that "b" is not read as another hex digit of \x01.
  EXPECT_EQ(exif_ascii_text("a\x01"
                            "b"),
            std::nullopt);
  EXPECT_EQ(exif_ascii_text("\xff"), std::nullopt);
  // C1 controls refuse the value; U+00A0 and above are text.
  for (const char* c1 : {"A\xc2\x80",
                         "A\xc2\x9f"
                         "B",
                         "\x7f"})
    EXPECT_EQ(exif_ascii_text(c1), std::nullopt) << c1;
  // C2 A0 lies just past the last refused pair, C2 9F. It also stays at the front, as trimming
  // removes ASCII blanks only.
  EXPECT_EQ(exif_ascii_text("\xc2\xa0X\xc3\xa9"), "\xc2\xa0X\xc3\xa9");
  // The first 160 characters (not bytes) are kept.
  EXPECT_EQ(exif_ascii_text(std::string(200, 'M')), std::string(160, 'M'));
  // 170 characters of three bytes make 510 bytes; the first 160 of them take 480.
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xe6\x97\xa5";
  EXPECT_EQ(exif_ascii_text(wide), wide.substr(0, 480));
  EXPECT_EQ(exif_ascii_text(std::string(160, 'M')), std::string(160, 'M'));
  EXPECT_EQ(exif_iso(0), std::nullopt);
  EXPECT_EQ(exif_iso(10'000'000), 10'000'000u);
  EXPECT_EQ(exif_orientation(9), std::nullopt);
  EXPECT_EQ(exif_orientation(8), 8u);
  EXPECT_EQ(exif_dimension(100'001), std::nullopt);
  EXPECT_EQ(exif_aperture_text(28, 10), "f/2.80");
  EXPECT_EQ(exif_aperture_text(0, 10), std::nullopt);
  EXPECT_EQ(exif_shutter_text(1, 250), "1/250 s");
  EXPECT_EQ(exif_shutter_text(2, 500), "1/250 s");
  EXPECT_EQ(exif_shutter_text(10, 1), "10/1 s");
  EXPECT_EQ(exif_shutter_text(3, 500), "3/500 s");
  EXPECT_EQ(exif_shutter_text(1, 0), std::nullopt);
}

}  // namespace
}  // namespace kld::engine
