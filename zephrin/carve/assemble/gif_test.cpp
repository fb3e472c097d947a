/*
 * Builds GIF streams block by block and checks the exact length, status and check list that
 * validate_gif returns for each. The helpers append whole blocks of known size, so expected
 * lengths can be added up by hand. Rows cover both trailer endings, walks that break off early and
 * inputs that give no object.
 */
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// Yields 13 bytes. A packed byte with the top bit set promises a colour table, which the caller
// has to append.
ByteWriter gif_head(std::string_view version, unsigned width, unsigned height,
                    unsigned packed = 0) {
  ByteWriter w;
  w.text(version).le16(width).le16(height).u8(packed).u8(0).u8(0);
  return w;
}

// Appends 15 bytes without a local colour table: 10 of descriptor and 5 of image data. With packed
// = 0x80 the table adds 6.
void gif_image(ByteWriter& w, unsigned packed = 0) {
  w.u8(0x2C).le16(0).le16(0).le16(1).le16(1).u8(packed);
  if (packed & 0x80) w.fill(3 * (1u << ((packed & 7) + 1)));
  w.u8(2).u8(2).u8(0x4C).u8(0x01).u8(0);  // LZW size, one sub-block, terminator
}

// Appends 8 bytes, so after a bare header the next block starts at 21, the length several rows
// expect.
void gif_extension(ByteWriter& w) {
  w.u8(0x21).u8(0xF9).u8(4).fill(4).u8(0);  // graphic control extension
}

TEST(GifValidator, EveryEndingAndRefusal) {
  const auto header = pass("header", "GIF89a");
  const auto screen = pass("screen", "2\u00D73");

  ByteWriter image = gif_head("GIF89a", 2, 3, 0x81);  // global table of 4 colours
  image.fill(12);
  gif_extension(image);
  gif_image(image, 0x80);  // local table of 2 colours
  image.u8(0x3B);
  // Saved here because the table below moves the bytes out. The sum is 13 + 12 + 8 + 21 + 1 = 55.
  const std::uint64_t image_len = image.size();

  ByteWriter only_ext = gif_head("GIF87a", 2, 3);
  gif_extension(only_ext);
  gif_extension(only_ext);
  only_ext.u8(0x3B);

  // The zero byte at 21 is none of the three known introducers, so the object ends in front of it.
  ByteWriter stray = gif_head("GIF89a", 2, 3);
  gif_extension(stray);
  stray.u8(0x00).fill(20);

  // The size byte claims 200 bytes but 10 follow. The length stays at 21, the start of the open
  // comment block.
  ByteWriter open_chain = gif_head("GIF89a", 2, 3);
  gif_extension(open_chain);
  open_chain.u8(0x21).u8(0xFE).u8(200).fill(10);  // comment running past the end

  // The introducer can be read but the ten-byte descriptor cannot, so the read fails. The expected
  // length covers the 16 bytes that are there.
  ByteWriter cut_descriptor = gif_head("GIF89a", 2, 3);
  cut_descriptor.u8(0x2C).u8(0).u8(0);

  ByteWriter no_trailer = gif_head("GIF89a", 2, 3);
  gif_image(no_trailer);

  // The block counts include the trailer, which is why one extension and one image give 3 blocks.
  // In the size limit row the limit equals the header length, so the trailer right behind it is
  // not looked at.
  const std::vector<Case> cases = {
      {"image with colour tables", image.take(),
       object(image_len, true, VS::Valid,
              {header, screen, pass("blocks", "3 blocks, 1 image(s)"),
               pass("trailer", "trailer found")})},
      {"extensions only", only_ext.take(),
       object(13 + 8 + 8 + 1, true, VS::MostlyValid,
              {pass("header", "GIF87a"), screen, pass("blocks", "3 blocks, 0 image(s)"),
               pass("trailer", "trailer found")})},
      {"zero logical screen", gif_head("GIF89a", 0, 7).fill(20).take(),
       object(13, false, VS::Invalid, {header, fail("screen", "zero-sized logical screen")})},
      {"stray byte for an introducer", stray.take(),
       object(21, false, VS::Damaged,
              {header, screen, fail("blocks", "unexpected block introducer 00 at 21 bytes in")})},
      {"sub-block chain past the end", open_chain.take(),
       object(21, false, VS::Damaged,
              {header, screen, fail("trailer", "trailer not found within the size limit")})},
      {"walk reaches the end without a trailer", no_trailer.take(),
       object(13 + 15, false, VS::Damaged,
              {header, screen, fail("trailer", "trailer not found within the size limit")})},
      {"descriptor cut by the region end", cut_descriptor.take(),
       object(16, false, VS::Damaged,
              {header, screen,
               fail("region end", "the structure runs past the end of the scanned region")})},
      {"size limit before the trailer", gif_head("GIF89a", 2, 3).u8(0x3B).take(),
       object(13, false, VS::Damaged,
              {header, screen, fail("trailer", "trailer not found within the size limit")}),
       13},
      {"version 88", gif_head("GIF88a", 2, 3).u8(0x3B).take(), no_object()},
      {"shorter than the screen descriptor", text_bytes("GIF89a\x02\x00"), no_object()},
  };
  for (const auto& c : cases) expect_case(validate_gif, c);
}

}  // namespace
}  // namespace zephrin::carve
