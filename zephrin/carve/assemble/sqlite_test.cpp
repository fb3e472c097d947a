/*
 * Feeds validate_sqlite databases that have a 100-byte header and nothing real behind it, since
 * the validator works from the header alone. sqlite writes that header from the few fields the
 * cases vary, and each table row pairs the bytes with the expected outcome, in one row under a
 * size limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

std::vector<std::uint8_t> sqlite(std::uint16_t page_field, std::uint32_t pages, std::size_t actual,
                                 bool fresh = true,
                                 std::array<std::uint8_t, 3> fractions = {64, 32, 32}) {
  // The fields land at the positions the validator reads: page size at 16, fractions at 21 to 23,
  // version-valid-for at 92. Passing fresh as false writes 6 there against a change counter of 7.
  // The header is exactly 100 bytes, so an actual of 99 cuts off its last byte.
  ByteWriter w;
  w.text("SQLite format 3").u8(0).be16(page_field).u8(1).u8(1).u8(0);
  w.u8(fractions[0]).u8(fractions[1]).u8(fractions[2]);
  w.be32(7).be32(pages);  // change counter at 24, page count at 28
  w.pad_to(92).be32(fresh ? 7 : 6).be32(3045000);
  w.bytes().resize(actual);
  return w.take();
}

TEST(SqliteValidator, EveryEndingAndRefusal) {
  const auto header = pass("header", "SQLite format 3 header");
  const auto page4k = pass("page size", "4096 bytes");
  const auto fractions = pass("payload fractions", "64/32/32");
  // Three pages of 4096 bytes make 12,288. The stale row has the same length and a found end but
  // is Damaged. The zero-page row holds 5000 bytes and ends at its limit of 3000. Page size 1000
  // fails the power-of-two test, while 256 passes that and fails the minimum. In the last row "!"
  // takes the place of the zero that ends the magic.
  const std::vector<Case> cases = {
      {"three pages", sqlite(4096, 3, 20000),
       object(12288, true, VS::Valid,
              {header, page4k, fractions,
               pass("page count", "3 pages (version-valid-for matches the change counter)"),
               pass("declared size", "12288 bytes")})},
      {"stale page count", sqlite(4096, 3, 12288, false),
       object(12288, true, VS::Damaged,
              {header, page4k, fractions,
               fail("page count",
                    "3 pages declared, but the count may be stale (version-valid-for differs "
                    "from the change counter)"),
               pass("declared size", "12288 bytes")})},
      {"page size field 1 is 65,536", sqlite(1, 1, 70000),
       object(65536, true, VS::Valid,
              {header, pass("page size", "65536 bytes"), fractions,
               pass("page count", "1 pages (version-valid-for matches the change counter)"),
               pass("declared size", "65536 bytes")})},
      {"zero pages", sqlite(4096, 0, 5000),
       object(3000, false, VS::Damaged,
              {header, page4k, fractions,
               fail("page count", "header declares zero pages (legacy writer)")}),
       3000},
      {"cut short", sqlite(4096, 3, 9000),
       object(9000, false, VS::Damaged,
              {header, page4k, fractions,
               pass("page count", "3 pages (version-valid-for matches the change counter)"),
               fail("declared size", "12288 bytes declared, only 9000 readable")})},
      {"bad payload fractions", sqlite(4096, 3, 12288, true, {64, 32, 33}),
       object(100, false, VS::Invalid,
              {header, page4k,
               fail("payload fractions", "reserved header bytes have unexpected values")})},
      {"page size not a power of two", sqlite(1000, 3, 12288), no_object()},
      {"page size below 512", sqlite(256, 3, 12288), no_object()},
      {"fewer than 100 bytes", sqlite(4096, 3, 99), no_object()},
      {"no terminating zero", text_bytes(std::string("SQLite format 3!") + std::string(200, '\1')),
       no_object()},
  };
  for (const auto& c : cases) expect_case(validate_sqlite, c);
}

}  // namespace
}  // namespace zephrin::carve
