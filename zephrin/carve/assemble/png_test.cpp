/*
 * Checks the PNG validator alone, against images built chunk by chunk in memory. The helpers nest:
 * png() calls chunk() for each part and ihdr() for the header data, with switches for a bad CRC or
 * a missing end. The first test runs a table of intact, damaged and refused inputs through
 * expect_case, and the second places an image in the middle of a larger buffer. Offsets in the
 * expected messages follow from the helpers' chunk sizes and must change with them.
 */
#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// Writes length, type, data and CRC. The data goes in as given, even if it does not suit the type,
// which lets a test make a 3-byte IHDR with a matching CRC.
void chunk(ByteWriter& w, std::string_view type, const std::vector<std::uint8_t>& data,
           bool good_crc = true) {
  w.be32(data.size());
  ByteWriter body;
  body.text(type).raw(data);
  // Computed over type and data but not the length field, as PNG defines it.
  std::uint32_t crc = kld::base::crc32(body.bytes());
  w.raw(body.bytes()).be32(good_crc ? crc : crc ^ 1);
}

// Zero is accepted for either dimension, so the zero-sized case can be built with an otherwise
// sound header.
std::vector<std::uint8_t> ihdr(std::uint32_t width, std::uint32_t height) {
  return ByteWriter().be32(width).be32(height).u8(8).u8(2).u8(0).u8(0).u8(0).take();
}

std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, bool idat_crc = true,
                              bool end = true, bool second_bad = false) {
  ByteWriter w;
  w.u8(0x89).text("PNG\r\n\x1a\n");
  chunk(w, "IHDR", ihdr(width, height));
  // Six data bytes that need not form a complete zlib stream: the expected checks concern chunk
  // structure and CRCs, not decoded pixels.
  chunk(w, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00}, idat_crc);
  // Comes after IDAT, so with idat_crc off there are two bad CRCs in a row and the test can tell
  // that the first is the one reported.
  if (second_bad) chunk(w, "tEXt", {'a', 0, 'b'}, false);
  if (end) chunk(w, "IEND", {});
  return w.take();
}

// signature 8 + IHDR 25 + IDAT 18 + IEND 12
constexpr std::uint64_t PNG_LEN = 63;

// Covers three kinds of ending: the end chunk reached, the walk stopped part-way with the length
// reached so far, and no object at all because the signature is absent or incomplete.
TEST(PngValidator, EveryEndingAndRefusal) {
  const auto sig = pass("signature", "PNG signature present");
  const auto size = pass("IHDR", "1\u00D71");
  ByteWriter short_ihdr;
  short_ihdr.u8(0x89).text("PNG\r\n\x1a\n");
  // The CRC is right and the type is right; only the length of 3 instead of 13 makes this first
  // chunk unacceptable.
  chunk(short_ihdr, "IHDR", {1, 2, 3});
  chunk(short_ihdr, "IEND", {});
  ByteWriter bad_first;
  // Declares 13 bytes like a real IHDR, so the digit in the type is the defect that shows.
  bad_first.u8(0x89).text("PNG\r\n\x1a\n").be32(13).text("IH1R").fill(17);
  // Without IEND the image ends at 8 + 25 + 18 = 51, where the appended bytes begin.
  auto bad_later = png(1, 1, true, false);
  bad_later.insert(bad_later.end(), {0, 0, 0, 0, 'I', 0xC4, 'N', 'D', 0, 0, 0, 0});
  auto too_long = png(1, 1, true, false);
  too_long.insert(too_long.end(), {0, 0, 0x03, 0xE8, 'I', 'D', 'A', 'T'});
  // After the 8 bytes of length and type, 100 bytes are there for a chunk that announces 1000.
  too_long.resize(too_long.size() + 100);

  // The second mismatch changes the totals but not the message: 63 + 15 = 78 bytes and 4 chunks,
  // still naming chunk 2 at 33. Cutting the 63-byte image at 60 and leaving IEND out give the same
  // outcome, length 51 and no end.
  const std::vector<Case> cases = {
      {"minimal image", png(1, 1),
       object(PNG_LEN, true, VS::Valid,
              {sig, size, pass("chunk sequence", "3 chunks walked"),
               pass("chunk CRC", "every chunk CRC matches"), pass("IEND", "end chunk found")})},
      {"corrupted data chunk", png(1, 1, false),
       object(PNG_LEN, true, VS::Damaged,
              {sig, size,
               fail("chunk CRC",
                    "CRC mismatch in chunk 2 (IDAT) at 33 bytes in: the content is damaged or "
                    "fragmented here"),
               pass("chunk sequence", "3 chunks walked"), pass("IEND", "end chunk found")})},
      {"two mismatches report the first only", png(1, 1, false, true, true),
       object(PNG_LEN + 15, true, VS::Damaged,
              {sig, size,
               fail("chunk CRC",
                    "CRC mismatch in chunk 2 (IDAT) at 33 bytes in: the content is damaged or "
                    "fragmented here"),
               pass("chunk sequence", "4 chunks walked"), pass("IEND", "end chunk found")})},
      {"zero-sized header", png(0, 5),
       object(PNG_LEN, true, VS::Damaged,
              {sig, fail("IHDR", "zero-sized image"), pass("chunk sequence", "3 chunks walked"),
               pass("chunk CRC", "every chunk CRC matches"), pass("IEND", "end chunk found")})},
      {"first chunk not a 13-byte IHDR", short_ihdr.take(),
       object(8, false, VS::Invalid, {sig, fail("IHDR", "first chunk is not a 13-byte IHDR")})},
      {"non-letter type in the first chunk", bad_first.take(),
       object(8, false, VS::Invalid,
              {sig, fail("chunk sequence", "chunk 1 has a non-ASCII type at 8 bytes in")})},
      {"non-letter type later", bad_later,
       object(51, false, VS::Damaged,
              {sig, size, fail("chunk sequence", "chunk 3 has a non-ASCII type at 51 bytes in")})},
      {"chunk running past the limit", too_long,
       object(51, false, VS::Damaged,
              {sig, size,
               fail("chunk sequence", "chunk IDAT (1000 bytes) runs past the size limit")})},
      {"cut by the size limit before IEND", png(1, 1),
       object(51, false, VS::Damaged,
              {sig, size, fail("IEND", "end chunk not found within the size limit")}),
       60},
      {"no end chunk before the region end", png(1, 1, true, false),
       object(51, false, VS::Damaged,
              {sig, size, fail("IEND", "end chunk not found within the size limit")})},
      {"not a PNG", text_bytes("\x89PNG\r\n\x1a\x0bxxxxxxxxxxxxxxxxxxxxx"), no_object()},
      {"fewer bytes than the signature", text_bytes("\x89PNG\r\n"), no_object()},
  };
  for (const auto& c : cases) expect_case(validate_png, c);
}

TEST(PngValidator, HitInsideLargerBytesCountsFromItsOffset) {
  ByteWriter w;
  // Filler on both sides shows that the length is measured from the hit at 100 and stops at IEND.
  w.fill(100, 0xAA).raw(png(3, 2)).fill(50, 0x55);
  expect_case(
      validate_png,
      {"offset 100", w.take(),
       object(PNG_LEN, true, VS::Valid,
              {pass("signature", "PNG signature present"), pass("IHDR", "3\u00D72"),
               pass("chunk sequence", "3 chunks walked"),
               pass("chunk CRC", "every chunk CRC matches"), pass("IEND", "end chunk found")}),
       NO_LIMIT, 100});
}

}  // namespace
}  // namespace zephrin::carve
