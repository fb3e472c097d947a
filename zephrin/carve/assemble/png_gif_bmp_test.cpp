/*
 * Builds small PNG, GIF and BMP files in memory and compares what the three validators report with
 * an expected outcome. Helpers assemble a well-formed file or one with a chosen defect, and a
 * table in each format's main test pairs those bytes with a length, an end flag, a status and a
 * list of checks, or with no object where the bytes must be refused outright. A loop then passes
 * the rows to expect_case along with the validator. A row may also carry a size limit and a start
 * offset. The expected lengths are sums of header and block sizes, so changing a helper's layout
 * shifts them.
 */
#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// ---- PNG ----

void chunk(ByteWriter& w, std::string_view type, const std::vector<std::uint8_t>& data,
           bool good_crc = true) {
  // The length counts the data alone, while the CRC covers type and data, which is why the body is
  // built in a writer of its own. A chunk therefore takes 12 bytes more than its data.
  w.be32(data.size());
  ByteWriter body;
  body.text(type).raw(data);
  std::uint32_t crc = kld::base::crc32(body.bytes());
  // Flipping the lowest bit guarantees a mismatch, whatever the CRC of the data happens to be.
  w.raw(body.bytes()).be32(good_crc ? crc : crc ^ 1);
}

// The 13 bytes a PNG header chunk must have: two big-endian dimensions, bit depth 8, colour type 2
// (RGB), then compression, filter and interlace methods of 0.
std::vector<std::uint8_t> ihdr(std::uint32_t width, std::uint32_t height) {
  return ByteWriter().be32(width).be32(height).u8(8).u8(2).u8(0).u8(0).u8(0).take();
}

// Chunk positions are fixed: IHDR at 8, IDAT at 33, and whatever follows at 51. The expected
// messages quote these offsets. The optional tEXt chunk adds 12 + 3 = 15 bytes and has a bad CRC.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, bool idat_crc = true,
                              bool end = true, bool second_bad = false) {
  ByteWriter w;
  w.u8(0x89).text("PNG\r\n\x1a\n");
  chunk(w, "IHDR", ihdr(width, height));
  chunk(w, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00}, idat_crc);
  if (second_bad) chunk(w, "tEXt", {'a', 0, 'b'}, false);
  if (end) chunk(w, "IEND", {});
  return w.take();
}

// signature 8 + IHDR 25 + IDAT 18 + IEND 12
constexpr std::uint64_t PNG_LEN = 63;

// Where a check fails on the way, the expected length is the start of the chunk that could not be
// accepted: 8 when the first one fails, 51 when the third one does. A first-chunk failure is
// Invalid, a later one only Damaged. Bad CRCs and a zero dimension do not stop the walk, so those
// rows still find IEND and keep the full length.
TEST(PngValidator, EveryEndingAndRefusal) {
  const auto sig = pass("signature", "PNG signature present");
  const auto size = pass("IHDR", "1\u00D71");
  ByteWriter short_ihdr;
  short_ihdr.u8(0x89).text("PNG\r\n\x1a\n");
  chunk(short_ihdr, "IHDR", {1, 2, 3});
  chunk(short_ihdr, "IEND", {});
  ByteWriter bad_first;
  // The 17 filler bytes stand for 13 of data and 4 of CRC, so the chunk is complete and only the
  // digit in its type can be the cause of the refusal.
  bad_first.u8(0x89).text("PNG\r\n\x1a\n").be32(13).text("IH1R").fill(17);
  auto bad_later = png(1, 1, true, false);
  // An empty 12-byte chunk whose type has one byte outside ASCII, placed at offset 51.
  bad_later.insert(bad_later.end(), {0, 0, 0, 0, 'I', 0xC4, 'N', 'D', 0, 0, 0, 0});
  auto too_long = png(1, 1, true, false);
  // Declares 0x03E8 = 1000 data bytes but supplies 100, so the chunk would end at 51 + 12 + 1000 =
  // 1063 in a 159-byte buffer.
  too_long.insert(too_long.end(), {0, 0, 0x03, 0xE8, 'I', 'D', 'A', 'T'});
  too_long.resize(too_long.size() + 100);

  // The limit of 60 leaves 9 bytes after offset 51, less than the 12 of the smallest chunk, and
  // the report is a missing IEND rather than a chunk running too far. A failed CRC check is listed
  // before the chunk sequence, a passed one after it. The row that is not a PNG differs from the
  // signature only in its eighth byte.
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

// The 213-byte buffer holds the image at 100 to 163. The expected length stays 63, so neither the
// bytes before the hit nor the 50 after IEND may be counted.
TEST(PngValidator, HitInsideLargerBytesCountsFromItsOffset) {
  ByteWriter w;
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

// ---- GIF ----

ByteWriter gif_head(std::string_view version, unsigned width, unsigned height,
                    unsigned packed = 0) {
  // Always 13 bytes. When packed has bit 7 set, the caller must append the global colour table
  // itself, unlike gif_image, which writes its own local table.
  ByteWriter w;
  w.text(version).le16(width).le16(height).u8(packed).u8(0).u8(0);
  return w;
}

void gif_image(ByteWriter& w, unsigned packed = 0) {
  w.u8(0x2C).le16(0).le16(0).le16(1).le16(1).u8(packed);
  // The low three bits n of packed mean 2^(n+1) colours of 3 bytes each: 0x80 gives 2 colours and
  // 6 bytes, 0x87 gives 256 and 768.
  if (packed & 0x80) w.fill(3 * (1u << ((packed & 7) + 1)));
  // The descriptor's 10 bytes and these 5 make 15 for an image without a local table, 21 with the
  // table of 2 colours.
  w.u8(2).u8(2).u8(0x4C).u8(0x01).u8(0);  // LZW size, one sub-block, terminator
}

// Adds 8 bytes, a figure the expected offsets below rely on.
void gif_extension(ByteWriter& w) {
  w.u8(0x21).u8(0xF9).u8(4).fill(4).u8(0);  // graphic control extension
}

TEST(GifValidator, EveryEndingAndRefusal) {
  const auto header = pass("header", "GIF89a");
  const auto screen = pass("screen", "2\u00D73");

  // Packed 0x81 announces 2^(1+1) = 4 colours, hence the 12 filler bytes that follow. Without them
  // the walk would take the extension for colour data.
  ByteWriter image = gif_head("GIF89a", 2, 3, 0x81);  // global table of 4 colours
  image.fill(12);
  gif_extension(image);
  gif_image(image, 0x80);  // local table of 2 colours
  image.u8(0x3B);
  // 13 + 12 + 8 + 21 + 1 = 55 bytes, measured before the table's row calls take() on this writer.
  const std::uint64_t image_len = image.size();

  ByteWriter only_ext = gif_head("GIF87a", 2, 3);
  gif_extension(only_ext);
  gif_extension(only_ext);
  only_ext.u8(0x3B);

  ByteWriter stray = gif_head("GIF89a", 2, 3);
  gif_extension(stray);
  // The zero sits at 13 + 8 = 21, where a block introducer is due. The filler keeps the region
  // from ending there, so the byte itself is what fails.
  stray.u8(0x00).fill(20);

  ByteWriter open_chain = gif_head("GIF89a", 2, 3);
  gif_extension(open_chain);
  // The sub-block claims 200 bytes and gets 10. The expected length falls back to 21, the start of
  // this unfinished extension.
  open_chain.u8(0x21).u8(0xFE).u8(200).fill(10);  // comment running past the end

  ByteWriter cut_descriptor = gif_head("GIF89a", 2, 3);
  // Three bytes of a 10-byte descriptor. Here the expected length is 16, the whole region, and the
  // failing check is the region end instead of the trailer.
  cut_descriptor.u8(0x2C).u8(0).u8(0);

  ByteWriter no_trailer = gif_head("GIF89a", 2, 3);
  gif_image(no_trailer);

  // The trailer counts as a block: extension, image and trailer make 3, as do two extensions and a
  // trailer. A file without an image ends properly yet rates only MostlyValid. In the last limit
  // row the trailer is byte 14 and the limit 13, so it stays out of reach.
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

// ---- BMP ----

std::vector<std::uint8_t> bmp(std::uint32_t file_size, std::uint32_t dib, std::uint32_t data_at,
                              std::size_t actual, std::uint32_t reserved = 0) {
  // The fields fill 26 bytes, a 14-byte file header and the first 12 of the DIB header. The single
  // reserved word covers two 16-bit fields.
  ByteWriter w;
  w.text("BM").le32(file_size).le32(reserved).le32(data_at).le32(dib).le32(4).le32(4);
  // Sets the real size independently of the declared one; it pads with zeros or, for 25, cuts the
  // last header byte off.
  w.bytes().resize(actual);
  return w.take();
}

TEST(BmpValidator, EveryEndingAndRefusal) {
  const auto header = pass("header", "BM signature present");
  const auto dib40 = pass("DIB header", "40-byte header");
  const auto reserved = pass("reserved", "reserved fields are zero");
  auto not_bm = bmp(118, 40, 54, 200);
  not_bm[1] = 'A';
  // The pixel offset must lie at or after 14 plus the DIB size and before the declared end: with a
  // 40-byte header 54 passes and 53 does not, and 54 is refused again when the file size is also
  // 54. A declared size beyond the readable bytes is cut to them, 300 by the region or 1000 by the
  // limit, and counts as no end found.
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
