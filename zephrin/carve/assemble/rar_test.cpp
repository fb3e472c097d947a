/*
 * Builds RAR 4 and RAR 5 archives block by block and checks how far the validator's walk gets and
 * what it reports. Body helpers supply the fields, rar5_header and rar4_block wrap them with size
 * and CRC, and the tests append the payload bytes themselves. The expected outcome comes from
 * rar() and rar_checks(), which restate the validator's messages and status rule from a few
 * counts, so new wording there must be repeated here. A second test feeds byte sequences directly
 * to read_rar5_vint.
 */
#include "zephrin/carve/assemble/rar.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// The inverse of read_rar5_vint. The loop tests at its end so that 0 still yields one byte; 300
// becomes AC 02.
void vint(ByteWriter& w, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    w.u8(b);
  } while (v != 0);
}

// A RAR 5 header: CRC, size, then the body (type, flags, fields).
void rar5_header(ByteWriter& out, const std::vector<std::uint8_t>& body, bool good_crc = true) {
  ByteWriter sized;
  // The size counts the body alone but is itself under the CRC, so both go into one writer before
  // the checksum is taken. The header comes to body plus 5 bytes while the body is under 128.
  vint(sized, body.size());
  sized.raw(body);
  const std::uint32_t crc = kld::base::crc32(sized.bytes());
  out.le32(good_crc ? crc : ~crc).raw(sized.bytes());
}

std::vector<std::uint8_t> rar5_main(std::uint64_t archive_flags = 0) {
  ByteWriter b;
  vint(b, 1);
  vint(b, 0);
  vint(b, archive_flags);
  return b.take();
}

// Produces the header body only. The caller has to append data_size bytes of payload, or the next
// header will not be where the walk looks for it. Flag 0x01 must not be passed, since no
// extra-area size is written.
std::vector<std::uint8_t> rar5_file(std::string_view name, std::uint64_t data_size,
                                    std::uint64_t header_flags = 0x02) {
  ByteWriter b;
  vint(b, 2);
  vint(b, header_flags);
  if (header_flags & 0x02) vint(b, data_size);
  vint(b, 0x04);  // file flags: CRC present
  vint(b, data_size);
  vint(b, 0x20);
  // Any value will do, because the validator steps over this checksum without comparing it.
  b.le32(0xCAFEF00D);
  vint(b, 0);
  vint(b, 1);
  vint(b, name.size());
  b.text(name);
  return b.take();
}

std::vector<std::uint8_t> rar5_end(std::uint64_t end_flags = 0) {
  ByteWriter b;
  vint(b, 5);
  vint(b, 0);
  vint(b, end_flags);
  return b.take();
}

ByteWriter rar5_start() {
  ByteWriter w;
  w.text("Rar!").u8(0x1A).u8(0x07).u8(0x01).u8(0x00);
  return w;
}

// A RAR 4 block: CRC16, type, flags, size, then the fields after them.
void rar4_block(ByteWriter& out, std::uint8_t type, std::uint16_t flags,
                const std::vector<std::uint8_t>& fields, bool good_crc = true) {
  ByteWriter b;
  // The 7 includes the two CRC bytes that are written later, in front of this buffer.
  b.u8(type).le16(flags).le16(7 + fields.size()).raw(fields);
  // Taken from the type byte onward and cut to 16 bits, matching the test in rar4_header.
  const std::uint16_t crc = kld::base::crc32(b.bytes()) & 0xFFFF;
  out.le16(good_crc ? crc : crc ^ 1).raw(b.bytes());
}

std::vector<std::uint8_t> rar4_file_fields(std::string_view name, std::uint32_t packed) {
  ByteWriter f;
  // These 25 bytes bring the header to 32, with the name length at offset 26. With a 5-byte name
  // the block is 37 bytes long.
  f.le32(packed).le32(packed).u8(3).le32(0).le32(0).u8(29).u8(0x30).le16(name.size()).le32(0x20);
  f.text(name);
  return f.take();
}

ByteWriter rar4_start() {
  ByteWriter w;
  w.text("Rar!").u8(0x1A).u8(0x07).u8(0x00);
  return w;
}

std::vector<ValidationCheck> rar_checks(std::uint64_t headers, std::uint64_t files, bool end,
                                        bool volume) {
  std::vector<ValidationCheck> out = {
      pass("RAR header checksums", fmt::format("{} headers with matching CRC", headers)),
      pass("Stored extents",
           fmt::format("{} file header(s); packed lengths bounded by source", files)),
      end ? pass("End of archive", "End block verified")
          : fail("End of archive", "Missing, damaged or encrypted subsequent header")};
  if (volume) out.push_back(fail("Volume set", "Archive may require other volumes"));
  // Expected for each archive, even a complete one, as payloads are not unpacked.
  out.push_back(fail("Payload", "Compressed payload not decompressed or CRC-checked"));
  return out;
}

Expected rar(std::uint64_t length, std::uint64_t headers, std::uint64_t files, bool end,
             bool volume) {
  // The volume flag decides first, so a set with a proper end block is still Damaged.
  const VS status = volume ? VS::Damaged : end ? VS::Unknown : VS::Damaged;
  return object(length, end, status, rar_checks(headers, files, end, volume), "rar",
                "RAR archive (header-verified candidate)", "rar");
}

// Lengths are taken from the writers at the point where the walk should stop, before any trailing
// bytes are added. Refused inputs are those with no file header accepted, a wrong first header,
// too small a limit or another marker.
TEST(RarValidator, EveryEndingAndRefusal) {
  ByteWriter five = rar5_start();
  rar5_header(five, rar5_main());
  rar5_header(five, rar5_file("a.txt", 10));
  five.fill(10, 'a');
  rar5_header(five, rar5_file("b.txt", 3));
  five.fill(3, 'b');
  rar5_header(five, rar5_end());
  // 8 for the marker, 8 for main, 23 + 10 and 23 + 3 for the files, 8 for the end: 83 bytes. The
  // text added next must not be counted.
  const std::size_t five_len = five.size();
  five.text("trailing bytes of something else");

  ByteWriter five_open = rar5_start();  // no end header: the walk stops at foreign bytes
  rar5_header(five_open, rar5_main());
  rar5_header(five_open, rar5_file("a.txt", 4));
  five_open.fill(4, 'a');
  const std::size_t five_open_len = five_open.size();
  // Read as a header, the letter x gives a size of 0x78 = 120, more than the region has left, so
  // the walk stops at 43.
  five_open.text("xxxxxxxxxxxxxxxxxxxxxxxxxx");

  ByteWriter five_split = rar5_start();  // file continues into the next volume
  rar5_header(five_split, rar5_main());
  // Flag 0x10 marks data going on in the next volume; the end block's bit 0 says the same for the
  // archive.
  rar5_header(five_split, rar5_file("a.txt", 4, 0x02 | 0x10));
  five_split.fill(4, 'a');
  rar5_header(five_split, rar5_end(0x01));

  const std::size_t five_split_len = five_split.size();

  ByteWriter five_encrypted = rar5_start();  // header encryption block after main
  rar5_header(five_encrypted, rar5_main());
  {
    ByteWriter b;
    vint(b, 4);
    vint(b, 0);
    b.fill(20, 0x55);
    // The CRC is correct, so it is the type that stops the walk, after one header and no file.
    rar5_header(five_encrypted, b.take());
  }

  ByteWriter five_file_first = rar5_start();
  // Header flags of 0 mean no data area, so the end block follows at once. Both headers are
  // intact, but the first is not a main header.
  rar5_header(five_file_first, rar5_file("a.txt", 0, 0));
  rar5_header(five_file_first, rar5_end());

  ByteWriter four = rar4_start();
  rar4_block(four, 0x73, 0x0000, {0, 0, 0, 0, 0, 0});
  rar4_block(four, 0x74, 0x8000, rar4_file_fields("a.txt", 6));
  four.fill(6, 'z');
  rar4_block(four, 0x7B, 0x4000, {});
  // 7 + 13 + 37 + 6 + 7 = 70 bytes.
  const std::size_t four_len = four.size();
  four.fill(40, 0);

  ByteWriter four_volume = rar4_start();
  rar4_block(four_volume, 0x73, 0x0001, {0, 0, 0, 0, 0, 0});
  rar4_block(four_volume, 0x74, 0x8002, rar4_file_fields("a.txt", 6));
  four_volume.fill(6, 'z');
  rar4_block(four_volume, 0x7B, 0x0001, {});

  const std::size_t four_volume_len = four_volume.size();

  ByteWriter four_damaged = rar4_start();
  rar4_block(four_damaged, 0x73, 0x0000, {0, 0, 0, 0, 0, 0});
  // Only the file header's CRC is wrong. The walk does not search on for the intact end block,
  // which leaves one header and no file.
  rar4_block(four_damaged, 0x74, 0x8000, rar4_file_fields("a.txt", 6), false);
  four_damaged.fill(6, 'z');
  rar4_block(four_damaged, 0x7B, 0x4000, {});

  ByteWriter four_second_main = rar4_start();
  rar4_block(four_second_main, 0x73, 0x0000, {0, 0, 0, 0, 0, 0});
  rar4_block(four_second_main, 0x74, 0x8000, rar4_file_fields("a.txt", 2));
  four_second_main.fill(2, 'z');
  // 7 + 13 + 37 + 2 = 59, where the second main header begins and the first archive's length ends.
  const std::size_t second_main_at = four_second_main.size();
  rar4_block(four_second_main, 0x73, 0x0000, {0, 0, 0, 0, 0, 0});

  ByteWriter four_packed_past = rar4_start();
  rar4_block(four_packed_past, 0x73, 0x0000, {0, 0, 0, 0, 0, 0});
  rar4_block(four_packed_past, 0x74, 0x8000, rar4_file_fields("a.txt", 2));
  four_packed_past.fill(2, 'z');
  const std::size_t packed_past_at = four_packed_past.size();
  // The data would end at 59 + 37 + 5000 = 5096 in a 106-byte region. This header matches its CRC,
  // yet it is neither counted nor included in the length.
  rar4_block(four_packed_past, 0x74, 0x8000, rar4_file_fields("b.txt", 5000));
  four_packed_past.fill(10, 'z');

  const std::vector<Case> cases = {
      {"RAR 5, two files and the end", five.take(), rar(five_len, 4, 2, true, false)},
      {"RAR 5 without an end header", five_open.take(), rar(five_open_len, 2, 1, false, false)},
      {"RAR 5 volume set", five_split.take(), rar(five_split_len, 3, 1, true, true)},
      {"RAR 5 encrypted headers, no file", five_encrypted.take(), no_object()},
      {"RAR 5 first header not the main header", five_file_first.take(), no_object()},
      {"RAR 4 archive", four.take(), rar(four_len, 3, 1, true, false)},
      {"RAR 4 multi-volume first part", four_volume.take(), rar(four_volume_len, 3, 1, true, true)},
      {"RAR 4 second header damaged", four_damaged.take(), no_object()},
      {"RAR 4 second main header stops the walk", four_second_main.take(),
       rar(second_main_at, 2, 1, false, false)},
      {"RAR 4 data area past the end stops the walk", four_packed_past.take(),
       rar(packed_past_at, 2, 1, false, false)},
      {"size limit of 7 bytes", rar4_start().fill(40).take(), no_object(), 7},
      {"RAR 1.5 marker", text_bytes("RE~^xxxxxxxxxxxxxxxxxx"), no_object()},
  };
  for (const auto& c : cases) expect_case(validate_rar, c);
}

// end is the position expected afterwards: the number of bytes used, or 0 when the value is
// refused and position must not move.
TEST(RarValidator, VariableLengthIntegers) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> want;
    std::size_t end;
  };
  // FF FF 03 is 127 + (127 << 7) + (3 << 14) = 65535. The ten-byte rows test the last bit: 01
  // completes the 64-bit maximum, while 02 would overflow and 81 asks for an eleventh byte. In the
  // second row the 0x55 must be left unread.
  const std::vector<Row> rows = {
      {{0x00}, 0, 1},
      {{0x7F, 0x55}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xFF, 0xFF, 0x03}, 65535, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, std::nullopt, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, std::nullopt, 0},
      {{0x80, 0x80}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& r : rows) {
    std::size_t pos = 0;
    EXPECT_EQ(read_rar5_vint(r.bytes, pos), r.want)
        << fmt::format("{:02X}", fmt::join(r.bytes, " "));
    EXPECT_EQ(pos, r.end);
  }
}

}  // namespace
}  // namespace zephrin::carve
