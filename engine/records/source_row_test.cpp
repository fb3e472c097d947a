/*
 * Checks that one sample row survives being written as JSON and read back, in keyed and in
 * positional form, and that the reader rejects a bare number for a string field and an array that
 * is one element short.
 */
#include "engine/records/source_row.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/json/json_test_support.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::read_all;
using testing::text_of;

TEST(SourceRecord, FormsAndOptionalFree) {
  const Source row{"image-1", "disk.img", "Disk image", "1048576", std::nullopt, "image", true};
  const std::string golden =
      "{\"id\":\"image-1\",\"name\":\"disk.img\",\"filesystem\":\"Disk image\","
      "\"total\":\"1048576\",\"free\":null,\"kind\":\"image\",\"image\":true}";
  EXPECT_EQ(text_of(row), golden);
  EXPECT_EQ(read_all(golden, read_source_record), row);
  std::string absent = golden;
  // The 12 characters are the leading comma, the quoted key, the colon and null, so what remains
  // is still valid JSON.
  absent.erase(absent.find(",\"free\":null"), 12);
  EXPECT_EQ(read_all(absent, read_source_record), row);
  EXPECT_EQ(read_all("[\"image-1\",\"disk.img\",\"Disk image\",\"1048576\",null,\"image\",true]",
                     read_source_record),
            row);
  std::string number = golden;
  number.replace(number.find("\"1048576\""), 9, "1048576");
  EXPECT_EQ(error_of(number, read_source_record),
            "invalid type: integer `1048576`, expected a string");
  EXPECT_EQ(error_of("[\"a\",\"b\",\"c\",\"1\",null,\"image\"]", read_source_record),
            "invalid length 6, expected struct Source with 7 elements");
  // Fields are numbered from zero in row order: id is 0, so kind, the sixth, is 5.
  EXPECT_EQ(visit_source_field("kind"), 5u);
}

}  // namespace
}  // namespace kld::engine
