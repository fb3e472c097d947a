/*
 * Runs validate_7z over archives that consist of a start header and padding, which is enough
 * because the validator reads nothing beyond the first 32 bytes. seven_zip writes the header with
 * a correct or a wrong CRC, and the table pairs each buffer with its expected outcome.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

std::vector<std::uint8_t> seven_zip(std::uint64_t next_offset, std::uint64_t next_size,
                                    std::size_t actual, bool good_crc = true) {
  // Built apart from the rest because the CRC covers exactly these 20 bytes and is written in
  // front of them.
  ByteWriter tail;
  tail.le64(next_offset).le64(next_size).le32(0x12345678);
  ByteWriter w;
  w.u8(0x37).u8(0x7A).u8(0xBC).u8(0xAF).u8(0x27).u8(0x1C).u8(0).u8(4);
  const std::uint32_t crc = kld::base::crc32(tail.bytes());
  w.le32(good_crc ? crc : crc + 1).raw(tail.bytes());
  w.pad_to(actual);
  w.bytes().resize(actual);
  return w.take();
}

TEST(SevenZipValidator, EveryEndingAndRefusal) {
  const auto sig = pass("signature", "7z version 0.4");
  const auto crc = pass("start header CRC", "matches");
  // Offset 1000 and size 100 give 32 + 1000 + 100 = 1132 bytes, which 600 real bytes or a limit of
  // 500 cut short. In the saturating row the sum stops at UINT64_MAX instead of wrapping. The
  // 31-byte row lacks one header byte, and the last row differs in the sixth magic byte.
  const std::vector<Case> cases = {
      {"complete archive", seven_zip(1000, 100, 2000),
       object(1132, true, VS::Valid, {sig, crc, pass("end header", "100 bytes at offset 1032")})},
      {"cut short", seven_zip(1000, 100, 600),
       object(600, false, VS::Damaged,
              {sig, crc, fail("end header", "archive declares 1132 bytes, only 600 readable")})},
      {"size limit", seven_zip(1000, 100, 2000),
       object(500, false, VS::Damaged,
              {sig, crc, fail("end header", "archive declares 1132 bytes, only 500 readable")}),
       500},
      {"huge offsets saturate", seven_zip(UINT64_MAX - 10, 100, 64),
       object(64, false, VS::Damaged,
              {sig, crc,
               fail("end header",
                    fmt::format("archive declares {} bytes, only 64 readable", UINT64_MAX))})},
      {"start header CRC wrong", seven_zip(1000, 100, 2000, false), no_object()},
      {"fewer than 32 bytes", seven_zip(1000, 100, 31), no_object()},
      {"not 7z", text_bytes(std::string("7z\xBC\xAF\x27\x1D") + std::string(40, '\0')),
       no_object()},
  };
  for (const auto& c : cases) expect_case(validate_7z, c);
}

}  // namespace
}  // namespace zephrin::carve
