/*
 * Tests the PNG rules through the format-neutral entry points, with fixture pictures that are cut
 * up, patched or rebuilt chunk by chunk. The helpers take the compressed stream out of a picture
 * and wrap it in new chunks with correct CRCs, so a refused case differs from a passing one in the
 * rule it names. The three tests cover the whole file, the place of the split and the 41-byte
 * header.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/bytes.h"
#include "engine/reconstruct/reconstruct_test_support.h"
#include "engine/reconstruct/structure.h"

namespace kld::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using reconstruct_test::fixture;

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC covers the type and the data but not the length field, as PNG defines it.
Bytes chunk(std::string_view type, std::span<const std::uint8_t> data) {
  Bytes c;
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib answers its initial value for a null buffer, so an empty one is skipped.
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(c, static_cast<std::uint32_t>(crc));
  return c;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return kld::base::fixed<4>(b, at).value().be32<0>();
}

// The PNG's compressed stream, out of its IDAT chunks.
Bytes image_data(const Bytes& png) {
  Bytes data;
  // Starts behind the signature and IHDR and steps by length plus 12, so it needs a well-formed
  // picture: the lengths are taken as they stand.
  for (std::size_t at = 33; at + 12 <= png.size();) {
    const std::uint32_t n = be32(png, at);
    if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == "IDAT")
      data.insert(data.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
    at += 12 + n;
  }
  return data;
}

// The same picture with its stream cut into `pieces` IDAT chunks (the last
// ones empty when the stream is shorter).
Bytes rechunked(const Bytes& png, std::size_t pieces, std::string_view extra = {}) {
  const Bytes data = image_data(png);
  Bytes out(png.begin(), png.begin() + 33);
  // The step is at least one byte, so a short stream gives one-byte chunks and then empty ones.
  // The last piece takes the remainder: 10 bytes in 4 pieces have step 2 and come out as 2, 2, 2
  // and 4.
  const std::size_t step = std::max<std::size_t>(1, data.size() / pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = std::min(data.size(), i * step);
    const std::size_t to = i + 1 == pieces ? data.size() : std::min(data.size(), from + step);
    Bytes part = chunk("IDAT", std::span(data).subspan(from, to - from));
    out.insert(out.end(), part.begin(), part.end());
    // The extra chunk goes right behind the first IDAT and carries a valid CRC, so its type alone
    // is what the walk can object to.
    if (i == 0 && !extra.empty()) {
      Bytes e = chunk(extra, Bytes{0, 0, 0xB1, 0x8F});
      out.insert(out.end(), e.begin(), e.end());
    }
  }
  Bytes end = chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

TEST(PngStructure, WholeFileRules) {
  const Bytes base = fixture("t.png");
  ASSERT_FALSE(base.empty());
  Bytes after_iend = base;
  after_iend.push_back(0);
  Bytes bad_crc = base;
  // The file ends with 12 bytes of IEND, preceded by the 4-byte CRC of the last IDAT. Counting
  // back 20 therefore lands on the fourth data byte from the end.
  bad_crc[base.size() - 20] ^= 0x40;  // inside the last IDAT's data
  Bytes deep = base;
  deep[24] = 16;
  // The old IEND is cut off and one with a data byte put in its place. It still ends exactly at
  // the end of the file, so only its length breaks the rule.
  Bytes full_iend(base.begin(), base.end() - 12);
  Bytes iend = chunk("IEND", Bytes{1});
  full_iend.insert(full_iend.end(), iend.begin(), iend.end());
  // Signature and IHDR are kept, followed by an empty IDAT and a proper IEND. The header check and
  // the walk to IEND both succeed, and the file fails because no IDAT held data.
  Bytes empty_only(base.begin(), base.begin() + 33);
  for (const Bytes& c : {chunk("IDAT", {}), chunk("IEND", {})})
    empty_only.insert(empty_only.end(), c.begin(), c.end());

  struct Case {
    const char* what;
    Bytes bytes;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"as PIL wrote it", base, true},
      {"cut into 4,094 IDAT chunks", rechunked(base, 4'094), true},
      {"cut into 4,095 IDAT chunks", rechunked(base, 4'095), false},
      {"with a gamma chunk after the first IDAT", rechunked(base, 2, "gAMA"), false},
      {"with a gamma chunk before the first IDAT", fixture("gama.png"), false},
      {"a byte after IEND", after_iend, false},
      {"a broken CRC", bad_crc, false},
      {"16-bit samples", deep, false},
      {"IEND with data", full_iend, false},
      {"only an empty IDAT", empty_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto facts =
        validate_reconstruction_structure(ReconstructionFormat::Png, c.bytes, false, 0, {});
    EXPECT_EQ(facts.has_value(), c.passes);
    if (facts) {
      // The first value is the length of the checked header, followed by width and height.
      EXPECT_EQ(*facts, (StructureFacts{41, 640, 480}));
    }
  }
}

TEST(PngStructure, SplitMustLieInsideSomeIdatsData) {
  const Bytes png = rechunked(fixture("t.png"), 2);

  ASSERT_GT(png.size(), 100u);
  // The offset just past the first IDAT: 33 bytes before it, 12 of framing and its data. Its CRC
  // takes the last four bytes, so the last data byte lies at first_end - 5.
  const std::uint64_t first_end = 33 + 12 + be32(png, 33);
  struct Case {
    const char* what;
    std::uint64_t split;
    bool passes;
  };
  // A split is the offset of the first byte of the second part. At 41 the first IDAT's data would
  // lie wholly behind the split, so 42 is the first value that passes. The second chunk begins at
  // first_end and follows the same rule, with its data at first_end + 8.
  for (const Case& c : {Case{"at the first data byte", 33 + 8, false},
                        Case{"after the first data byte", 33 + 9, true},
                        Case{"on the last data byte", first_end - 5, true},
                        Case{"inside the CRC", first_end - 4, false},
                        Case{"inside the CRC's last byte", first_end - 1, false},
                        Case{"at the second chunk's data", first_end + 8, false},
                        Case{"inside the second chunk", first_end + 9, true},
                        Case{"inside IEND", png.size() - 6, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_reconstruction_structure(ReconstructionFormat::Png, png, true, c.split, {})
                  .has_value(),
              c.passes);
  }
}

TEST(PngStructure, IntactHeaderNeedsIhdrThenIdat) {
  const Bytes base = fixture("t.png");
  ASSERT_GE(base.size(), 41u);
  const Bytes prefix(base.begin(), base.begin() + 41);
  const Bytes gama = fixture("gama.png");
  ASSERT_GE(gama.size(), 41u);
  // Each call patches a fresh copy, so the cases do not build on each other. The IHDR CRC is left
  // as it was, which does not matter here because the header check never compares it.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = prefix;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"41 bytes", prefix, true},
      {"40 bytes", Bytes(prefix.begin(), prefix.end() - 1), false},
      {"a bad signature", with(1, 'Q'), false},
      {"palette colour", with(25, 3), false},
      {"interlaced", with(28, 1), false},
      {"height 0",
       [&] {
         // Height is the four-byte field at 20 to 23, so all of it is cleared.
         Bytes b = prefix;
         std::fill(b.begin() + 20, b.begin() + 24, 0);
         return b;
       }(),
       false},
      {"gamma before IDAT", Bytes(gama.begin(), gama.begin() + 41), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_intact_header(ReconstructionFormat::Png, c.bytes).has_value(), c.passes);
  }
}

}  // namespace
}  // namespace kld::engine
