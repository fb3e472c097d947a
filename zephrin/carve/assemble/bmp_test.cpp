/*
 * Runs validate_bmp over small hand-built headers and compares the whole outcome of each table
 * row. The helper writes a header whose fields the rows vary, then sets the buffer length
 * independently of the declared size. That split lets a row describe a file longer than its region
 * or a header cut short.
 */
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// Writes 26 header bytes, then resizes to actual, which pads with zeros or, for actual = 25, cuts
// the last header byte off.
std::vector<std::uint8_t> bmp(std::uint32_t file_size, std::uint32_t dib, std::uint32_t data_at,
                              std::size_t actual, std::uint32_t reserved = 0) {
  ByteWriter w;
  w.text("BM").le32(file_size).le32(reserved).le32(data_at).le32(dib).le32(4).le32(4);
  w.bytes().resize(actual);
  return w.take();
}

TEST(BmpValidator, EveryEndingAndRefusal) {
  const auto header = pass("header", "BM signature present");
  const auto dib40 = pass("DIB header", "40-byte header");
  const auto reserved = pass("reserved", "reserved fields are zero");
  // Differs from the accepted first row in one signature byte, so the signature alone decides the
  // refusal.
  auto not_bm = bmp(118, 40, 54, 200);
  not_bm[1] = 'A';
  // The refusals sit next to accepted values: data_at = 54 passes with a 40-byte DIB header (40 +
  // 14) while 53 does not. The first row has 200 bytes but expects 118, since bytes after the
  // declared end are not part of the object.
  const std::vector<Case> cases = {
      {"complete file", bmp(118, 40, 54, 200),
       object(118, true, VS::Valid, {header, dib40, reserved, pass("declared size", "118 bytes")})},
      {"reserved bytes set", bmp(200, 124, 138, 200, 7),
       object(
           200, true, VS::Damaged,
           {header, pass("DIB header", "124-byte header"),
            fail("reserved", "reserved fields are not zero"), pass("declared size", "200 bytes")})},
      {"declared beyond the region", bmp(5000, 40, 54, 300),
       object(300, false, VS::Damaged,
              {header, dib40, reserved,
               fail("declared size", "5000 bytes declared, only 300 readable")})},
      {"declared beyond the size limit", bmp(5000, 12, 26, 6000),
       object(1000, false, VS::Damaged,
              {header, pass("DIB header", "12-byte header"), reserved,
               fail("declared size", "5000 bytes declared, only 1000 readable")}),
       1000},
      {"unknown DIB header size", bmp(118, 20, 54, 200), no_object()},
      {"pixel data at or past the file end", bmp(54, 40, 54, 200), no_object()},
      {"pixel data inside the headers", bmp(118, 40, 53, 200), no_object()},
      {"file size below a header", bmp(25, 12, 20, 200), no_object()},
      {"fewer than 26 bytes", bmp(118, 40, 54, 25), no_object()},
      {"not BM", not_bm, no_object()},
  };
  for (const auto& c : cases) expect_case(validate_bmp, c);
}

}  // namespace
}  // namespace zephrin::carve
