/*
 * Checks validate_tiff against small TIFF files laid out in memory. A test chains calls on Tiff,
 * which write into a zero-filled buffer at offsets the caller picks, and then takes the finished
 * file with bytes(). Layouts that should be accepted are compared with plain() or named(), whose
 * length is the furthest byte a directory, value, strip or tile reaches, not the size of the
 * buffer. Layouts that should be refused expect no_object(), and the last test holds the number of
 * directories at its exact bound.
 */
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// One 12-byte directory entry in file order. Tiff::ifd decides from type and count how value is
// stored, so the same field can hold a number, packed bytes or an offset.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // inline value (left-justified for SHORT) or value offset
};

// A TIFF laid out by hand: header, then directories and data blobs at fixed
// offsets.
class Tiff {
 public:
  // The buffer size matters to the tests: offsets such as 5000 count as past the limit only
  // because the default file has 4096 bytes. Untouched bytes stay zero, so a directory that was
  // never written reads as having zero entries.
  explicit Tiff(bool little = true, std::size_t size = 4096) : little_(little) {
    bytes_.resize(size);
    if (little) {
      put8(0, 'I');
      put8(1, 'I');
      put16(2, 42);
    } else {
      put8(0, 'M');
      put8(1, 'M');
      put16(2, 42);
    }
  }
  Tiff& first_ifd(std::uint32_t at) {
    put32(4, at);
    return *this;
  }
  // Fills bytes 8 to 15, directly behind the normal header, so the first directory of such a file
  // has to start at 16 or later.
  Tiff& cr2(std::uint32_t raw_ifd) {
    put8(8, 'C');
    put8(9, 'R');
    put8(10, 2);
    put8(11, 0);
    put32(12, raw_ifd);
    return *this;
  }
  // Writes the entry count, 12 bytes per entry and the 4-byte link, so n entries take 2 + 12n + 4
  // bytes. Nothing guards against overlap: a blob placed inside that range overwrites the
  // directory, or is overwritten by it, depending on call order.
  Tiff& ifd(std::uint32_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
    put16(at, static_cast<std::uint16_t>(entries.size()));
    std::size_t p = at + 2;
    for (const auto& e : entries) {
      put16(p, e.tag);
      put16(p + 2, e.type);
      put32(p + 4, e.count);
      // A single SHORT sits in the first two bytes of the value field. In a big-endian file 32803
      // must be stored as 80 23 00 00; writing it as 32 bits would give 00 00 80 23, and a reader
      // would see 0.
      if (e.type == 3 && e.count == 1) {
        put16(p + 8, static_cast<std::uint16_t>(e.value));
      } else if (e.type == 1 && e.count <= 4) {
        // Bytes have no byte order, so they are written highest first in both kinds of file:
        // 0x01040000 becomes 01 04 00 00, where put32 would reverse it in a little-endian file.
        put8(p + 8, static_cast<std::uint8_t>(e.value >> 24));
        put8(p + 9, static_cast<std::uint8_t>(e.value >> 16));
        put8(p + 10, static_cast<std::uint8_t>(e.value >> 8));
        put8(p + 11, static_cast<std::uint8_t>(e.value));
      } else {
        // A single LONG is stored here as the value itself. For longer data this is an offset, and
        // the caller must place the data there with text() or longs().
        put32(p + 8, e.value);
      }
      p += 12;
    }
    put32(p, next);
    return *this;
  }
  Tiff& text(std::size_t at, std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) put8(at + i, static_cast<std::uint8_t>(t[i]));
    return *this;
  }
  Tiff& longs(std::size_t at, const std::vector<std::uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) put32(at + 4 * i, values[i]);
    return *this;
  }
  // Returns a copy, so it can be called on a temporary Tiff, and a test can patch single bytes of
  // the result afterwards.
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  // at() throws when an offset lies outside the buffer, so a layout that does not fit stops the
  // test instead of corrupting memory.
  void put8(std::size_t at, std::uint8_t v) { bytes_.at(at) = v; }
  void put16(std::size_t at, std::uint16_t v) {
    put8(at + (little_ ? 0 : 1), static_cast<std::uint8_t>(v));
    put8(at + (little_ ? 1 : 0), static_cast<std::uint8_t>(v >> 8));
  }
  void put32(std::size_t at, std::uint32_t v) {
    // Byte i of the number, counted from the lowest, goes to position i in a little-endian file
    // and to 3 - i in a big-endian one.
    for (int i = 0; i < 4; ++i)
      put8(at + (little_ ? i : 3 - i), static_cast<std::uint8_t>(v >> (8 * i)));
  }
  bool little_;
  std::vector<std::uint8_t> bytes_;
};

// A plain image directory: width, height, one strip of `strip_len` bytes at
// `strip_at`.
std::vector<Entry> image_ifd(std::uint32_t width, std::uint32_t height, std::uint32_t strip_at,
                             std::uint32_t strip_len) {
  return {{256, 4, 1, width}, {257, 4, 1, height}, {273, 4, 1, strip_at}, {279, 4, 1, strip_len}};
}

// The third check fails even for accepted files, so these objects are expected with status
// Unknown. The texts contain the numbers, so a wrong directory count or extent shows up here too.
std::vector<ValidationCheck> tiff_checks(std::uint64_t ifds, std::uint64_t extent) {
  return {
      pass("TIFF directories", std::to_string(ifds) + " bounded IFDs with image data references"),
      pass("Referenced extent",
           std::to_string(extent) + " bytes inferred from IFD/value/strip/tile offsets"),
      fail("Original end / sensor decode",
           "Original file length, vendor MakerNote and pixel/sensor decoding are not "
           "verified")};
}

Expected named(std::uint64_t length, std::uint64_t ifds, std::string id, std::string description,
               std::string extension) {
  return object(length, false, VS::Unknown, tiff_checks(ifds, length), std::move(id),
                std::move(description), std::move(extension));
}

Expected plain(std::uint64_t length, std::uint64_t ifds) {
  return named(length, ifds, "tiff", "TIFF referenced-data candidate", "tif");
}

TEST(TiffValidator, NamingAndExtent) {
  // Baseline: IFD at 8 (4 entries: 8 + 2 + 48 + 4 = 62), strip 100..1100.
  const auto baseline = Tiff().first_ifd(8).ifd(8, image_ifd(10, 10, 100, 1000)).bytes();
  // The furthest byte is an out-of-line value (a 40-byte ASCII field at 2000).
  auto value_last = Tiff();
  auto entries = image_ifd(10, 10, 100, 50);
  // The extent comes from the declared count, 2000 + 40 = 2040, although the text written there is
  // only 37 characters long.
  entries.push_back({305, 2, 40, 2000});
  value_last.first_ifd(8).ifd(8, entries).text(2000, "a long software string for the header");
  const auto big_endian = Tiff(false).first_ifd(8).ifd(8, image_ifd(10, 10, 100, 900)).bytes();

  // CR2: IFD0 with a JPEG preview strip, RAW IFD at 600 named by the header.
  auto cr2 = Tiff();
  // The first directory links to no other, so the one at 600 can be reached only through the
  // header field. Its strip ends at 1500 + 2000 = 3500, beyond the preview's end at 1500.
  cr2.cr2(600)
      .first_ifd(16)
      .ifd(16, image_ifd(100, 80, 1000, 500), 0)
      .ifd(600, image_ifd(4000, 3000, 1500, 2000));

  // DNG: version 1.4.0.0 in IFD0, CFA sub-IFD with a strip.
  auto dng = Tiff();
  dng.first_ifd(8)
      .ifd(8, {{256, 4, 1, 256},
               {257, 4, 1, 171},
               {273, 4, 1, 200},
               {279, 4, 1, 100},
               {330, 4, 1, 400},
               {50706, 1, 4, 0x01040000}})
      .ifd(400, {{256, 4, 1, 6000},
                 {257, 4, 1, 4000},
                 {262, 3, 1, 32803},
                 {273, 4, 1, 1000},
                 {279, 4, 1, 3000}});

  // NEF: make in capitals padded with NULs, CFA pattern in the sub-IFD.
  auto nef = Tiff(false);
  nef.first_ifd(8)
      .ifd(8, {{256, 4, 1, 160},
               {257, 4, 1, 120},
               {271, 2, 20, 300},
               {273, 4, 1, 500},
               {279, 4, 1, 100},
               {330, 4, 1, 700}})
      .text(300, std::string("NIKON CORPORATION\0\0\0", 20))
      .ifd(700, {{256, 4, 1, 4000},
                 {257, 4, 1, 3000},
                 {33422, 1, 4, 0x00010102},
                 {273, 4, 1, 1000},
                 {279, 4, 1, 2500}});

  // ARW: SONY, LinearRaw photometric in IFD0 itself.
  auto arw = Tiff();
  arw.first_ifd(8)
      .ifd(8, {{256, 4, 1, 600},
               {257, 4, 1, 400},
               {262, 3, 1, 34892},
               {271, 2, 5, 200},
               {273, 4, 1, 300},
               {279, 4, 1, 1200}})
      .text(200, std::string("SONY\0", 5));

  // A raw-sensor directory without a maker the naming knows stays TIFF.
  auto unknown_raw = Tiff();
  unknown_raw.first_ifd(8).ifd(
      8,
      {{256, 4, 1, 64}, {257, 4, 1, 64}, {262, 3, 1, 32803}, {273, 4, 1, 100}, {279, 4, 1, 100}});

  // Next-IFD loop back to the first directory: the repeat is skipped.
  const auto looped = Tiff().first_ifd(8).ifd(8, image_ifd(10, 10, 100, 200), 8).bytes();

  // Strips and tiles in one directory, several strips each.
  auto several = Tiff();
  // With a count of 2 the strip entries hold offsets of arrays: 200 lists the starts 300 and 400,
  // 208 the lengths 100 and 2000. Strips therefore end at 2400, and the tile at 3000 + 96 = 3096
  // decides the extent.
  several.first_ifd(8)
      .ifd(8, {{256, 4, 1, 32},
               {257, 4, 1, 32},
               {273, 4, 2, 200},
               {279, 4, 2, 208},
               {324, 4, 1, 3000},
               {325, 4, 1, 96}})
      .longs(200, {300, 400})
      .longs(208, {100, 2000});

  const std::vector<Case> cases = {
      {"baseline strip", baseline, plain(1100, 1)},
      {"out-of-line value furthest", value_last.bytes(), plain(2040, 1)},
      {"big-endian baseline", big_endian, plain(1000, 1)},
      {"canon cr2", cr2.bytes(), named(3500, 2, "cr2", "Canon CR2 RAW candidate", "cr2")},
      {"dng", dng.bytes(), named(4000, 2, "dng", "DNG RAW candidate", "dng")},
      {"nikon nef", nef.bytes(), named(3500, 2, "nef", "Nikon NEF RAW candidate", "nef")},
      {"sony arw", arw.bytes(), named(1500, 1, "arw", "Sony ARW RAW candidate", "arw")},
      {"raw sensor, unknown maker", unknown_raw.bytes(), plain(200, 1)},
      {"next IFD loops back", looped, plain(300, 1)},
      {"strips and tiles", several.bytes(), plain(3096, 1)},
  };
  for (const auto& c : cases) expect_case(validate_tiff, c);
}

TEST(TiffValidator, Refusals) {
  auto with = [](std::vector<Entry> entries) {
    return Tiff().first_ifd(8).ifd(8, entries).bytes();
  };
  auto base = image_ifd(10, 10, 100, 100);
  auto plus = [&](Entry e) {
    auto v = base;
    v.push_back(e);
    return v;
  };
  auto zero_entries = Tiff().first_ifd(8).bytes();
  // 2,049 entries need 8 + 2 + 24,588 + 4 = 24,602 bytes. The larger buffer holds them, so the
  // refusal comes from the entry count and not from the file's end.
  auto many_entries = Tiff(true, 30000).first_ifd(8).bytes();
  many_entries[8] = 0x01;  // 2,049 entries
  many_entries[9] = 0x08;
  auto unequal = with({{256, 4, 1, 10}, {257, 4, 1, 10}, {273, 4, 2, 200}, {279, 4, 1, 100}});
  auto counts_without_offsets = with({{256, 4, 1, 10}, {257, 4, 1, 10}, {279, 4, 1, 100}});
  // The thumbnail range 100 to 600 lies inside the file, so its bounds are not the reason for the
  // refusal.
  auto thumbnail_only =
      with({{256, 4, 1, 10}, {257, 4, 1, 10}, {513, 4, 1, 100}, {514, 4, 1, 500}});
  auto bad_thumbnail = with(plus({513, 4, 1, 100}));
  auto wide = with(image_ifd(300'000, 10, 100, 100));
  auto zero_height = with(image_ifd(10, 0, 100, 100));
  // 4000 + 200 = 4200 passes the 4096-byte end although the strip starts inside the file.
  auto strip_past_end = with(image_ifd(10, 10, 4000, 200));
  auto strip_in_header = with(image_ifd(10, 10, 4, 100));
  auto value_past_end = with(plus({305, 2, 100, 4050}));
  auto sub_ifd_bad = with(plus({330, 4, 1, 5000}));
  auto huge = base;
  huge.push_back({324, 4, 16'385, 200});  // fits the file, but too many values
  // 16,385 LONGs from offset 200 end at 65,740, below the 70,000 bytes given here.
  auto huge_count = Tiff(true, 70'000).first_ifd(8).ifd(8, huge).bytes();
  auto not_tiff = Tiff().first_ifd(8).bytes();
  not_tiff[2] = 43;  // BigTIFF is not this signature's
  auto ifd_below_8 = Tiff().first_ifd(4).bytes();
  auto ifd_past_limit = Tiff().first_ifd(5000).bytes();

  const std::vector<Case> cases = {
      {"zero entries", zero_entries, no_object()},
      {"2,049 entries", many_entries, no_object()},
      {"type 0", with(plus({305, 0, 1, 0})), no_object()},
      {"type 14", with(plus({305, 14, 1, 0})), no_object()},
      {"strip lists of different lengths", unequal, no_object()},
      {"byte counts without offsets", counts_without_offsets, no_object()},
      {"JPEG thumbnail alone is not image data", thumbnail_only, no_object()},
      {"thumbnail offset without length", bad_thumbnail, no_object()},
      {"width 300,000", wide, no_object()},
      {"zero height", zero_height, no_object()},
      {"strip past the limit", strip_past_end, no_object()},
      {"strip inside the header", strip_in_header, no_object()},
      {"out-of-line value past the limit", value_past_end, no_object()},
      {"sub-IFD past the limit", sub_ifd_bad, no_object()},
      {"more than 16,384 values", huge_count, no_object()},
      {"not a TIFF header", not_tiff, no_object()},
      {"first IFD inside the header", ifd_below_8, no_object()},
      {"first IFD past the limit", ifd_past_limit, no_object()},
      {"fewer than 16 bytes", text_bytes("II*\x01\x08"), no_object()},
      {"size limit cuts the strip",
       Tiff().first_ifd(8).ifd(8, image_ifd(10, 10, 100, 1000)).bytes(), no_object(), 1000},
  };
  for (const auto& c : cases) expect_case(validate_tiff, c);
}

TEST(TiffValidator, DirectoryCountIsBounded) {
  // 129 directories chained by their next-IFD links: the 129th is refused.
  auto chain = [](std::uint32_t count) {
    // A four-entry directory takes 54 bytes, so a step of 64 keeps neighbours apart. The
    // directories share one 100-byte strip placed right behind the last of them.
    Tiff t(true, 8 + count * 64 + 200);
    t.first_ifd(8);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at = 8 + i * 64;
      t.ifd(at, image_ifd(10, 10, 8 + count * 64, 100), i + 1 < count ? at + 64 : 0);
    }
    return t.bytes();
  };
  // The pair pins the bound from both sides: 128 directories are accepted with an extent of 8 +
  // 8,192 + 100 = 8,300 bytes, and one more refuses the whole object instead of shortening the
  // chain.
  expect_case(validate_tiff, {"128 directories", chain(128), plain(8 + 128 * 64 + 100, 128)});
  expect_case(validate_tiff, {"129 directories", chain(129), no_object()});
}

}  // namespace
}  // namespace zephrin::carve
