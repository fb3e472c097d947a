/*
 * Tests the header walk, the entropy walk and the structure check that takes a split offset, all
 * on JPEG fixtures. Small builders make a segment or splice one into a copy of a fixture, finding
 * the place by following the length fields. Header cases expect a pass or a refusal from the
 * edited bytes, whereas entropy cases reuse the header of the untouched fixture, so their edits
 * have to lie behind the start of the coded data.
 */
#include "engine/reconstruct/jpeg_walk.h"

#include <gtest/gtest.h>

#include "engine/reconstruct/reconstruct_test_support.h"
#include "engine/reconstruct/structure.h"

namespace kld::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using reconstruct_test::fixture;

// Offset of the first segment with this marker before the scan, or npos.
std::size_t segment_at(const Bytes& b, std::uint8_t marker) {
  // Starts behind the two-byte start marker and expects each marker right after a single FF. Fill
  // bytes would end the search, so offsets are taken from the unedited fixture.
  std::size_t at = 2;
  while (at + 4 <= b.size() && b[at] == 0xFF) {
    if (b[at + 1] == marker) return at;
    // Coded data follows the scan header and has no length fields to step over.
    if (b[at + 1] == 0xDA) break;
    at += 2 + ((std::size_t{b[at + 2]} << 8) | b[at + 3]);
  }
  return std::string::npos;
}

Bytes segment(std::uint8_t marker, const Bytes& body) {
  // The length counts its own two bytes, so a body of two bytes is written with length 4.
  Bytes s{0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
          static_cast<std::uint8_t>(body.size() + 2)};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes huffman(std::uint8_t cls, std::uint8_t id, std::array<std::uint8_t, 16> counts,
              const Bytes& symbols) {
  // Counts and symbols go out as given, without a check that they agree, so that broken tables can
  // be built too.
  Bytes body{static_cast<std::uint8_t>((cls << 4) | id)};
  body.insert(body.end(), counts.begin(), counts.end());
  body.insert(body.end(), symbols.begin(), symbols.end());
  return segment(0xC4, body);
}

Bytes inserted_before_tables(Bytes b, const Bytes& seg) {
  // The new segment comes ahead of the fixture's own tables. If both define the same slot, it is
  // the fixture's later definition that the walk refuses.
  const std::size_t at = segment_at(b, 0xC4);
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), seg.begin(), seg.end());
  return b;
}

// The frame's components replaced (id, sampling byte, table).
Bytes with_frame_components(Bytes b, const std::vector<std::array<std::uint8_t, 3>>& comps) {
  const std::size_t at = segment_at(b, 0xC0);
  const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
  // Keeps the five bytes of precision, height and width; the component count and the segment
  // length are made anew to match comps.
  Bytes body(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
             b.begin() + static_cast<std::ptrdiff_t>(at + 4 + 5));
  body.push_back(static_cast<std::uint8_t>(comps.size()));
  for (const auto& c : comps) body.insert(body.end(), c.begin(), c.end());
  Bytes seg = segment(0xC0, body);
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
          b.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), seg.begin(), seg.end());
  return b;
}

std::array<std::uint8_t, 16> counts(std::initializer_list<std::pair<int, int>> by_length) {
  std::array<std::uint8_t, 16> c{};
  // Lengths start at 1 while the array starts at 0: {1, 1}, {2, 2} puts 1 in the first entry and 2
  // in the second.
  for (auto [len, n] : by_length)
    c[static_cast<std::size_t>(len - 1)] = static_cast<std::uint8_t>(n);
  return c;
}

TEST(BaselineJpegWalk, CjpegPicturesByCodingProcess) {
  struct Case {
    const char* name;
    bool header;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{"t.jpg", true, 800, 600}, Case{"small.jpg", true, 300, 200},
                        Case{"gray.jpg", true, 300, 200}, Case{"progressive.jpg", false, 0, 0},
                        Case{"restart.jpg", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    const Bytes b = fixture(c.name);
    ASSERT_FALSE(b.empty());
    auto header = walk_baseline_jpeg_header(b);
    ASSERT_EQ(header.has_value(), c.header);
    // The progressive and restart files are refused at the header, so their zero sizes are never
    // compared.
    if (!header) continue;
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    EXPECT_TRUE(walk_baseline_jpeg_entropy(*header, b, {}));
  }
}

TEST(BaselineJpegWalk, HostileAndHarmlessHeaderSegments) {
  const Bytes base = fixture("t.jpg");
  ASSERT_FALSE(base.empty());
  // The marker prefixes of the header count towards the same limit of 256, so 256 fill bytes are
  // already too many while 200 leave room.
  Bytes many_fill = base;
  many_fill.insert(many_fill.begin() + static_cast<std::ptrdiff_t>(segment_at(base, 0xC4)), 256,
                   0xFF);
  Bytes some_fill = base;
  some_fill.insert(some_fill.begin() + static_cast<std::ptrdiff_t>(segment_at(base, 0xC4)), 200,
                   0xFF);
  Bytes sof2 = base;
  sof2[segment_at(base, 0xC0) + 1] = 0xC2;
  Bytes zero_quant = base;
  // Offset 4 holds the precision and id byte, which makes offset 10 the sixth of the 64 divisors.
  zero_quant[segment_at(base, 0xDB) + 10] = 0;
  Bytes wide = base;
  const std::size_t sof = segment_at(base, 0xC0);
  wide[sof + 7] = 0x10;  // width 4,096 + the low byte
  // Together the bytes read 0x1001, or 4,097, one more than the largest side allowed.
  wide[sof + 8] = 0x01;

  struct Case {
    const char* what;
    Bytes bytes;
    bool passes;
  };
  // Most inserted tables use slot 3, which the fixture leaves free, so a refusal is due to their
  // content. Each refused case is meant to break a single rule: factors 3, 2 and 1 add up to only
  // 6 blocks, but 2 does not divide 3.
  const std::vector<Case> cases = {
      {"an unused DC slot defined",
       inserted_before_tables(base, huffman(0, 3, counts({{1, 1}}), {0})), true},
      {"a redefined Huffman table",
       inserted_before_tables(base, huffman(0, 0, counts({{1, 1}}), {0})), false},
      {"257 symbols",
       inserted_before_tables(base, huffman(1, 3, counts({{15, 2}, {16, 255}}), Bytes(257, 0x01))),
       false},
      {"an over-full code", inserted_before_tables(base, huffman(0, 3, counts({{1, 2}}), {0, 1})),
       false},
      {"the all-ones code taken",
       inserted_before_tables(base, huffman(0, 3, counts({{1, 1}, {2, 2}}), {0, 1, 2})), false},
      {"an AC size of 10", inserted_before_tables(base, huffman(1, 3, counts({{1, 1}}), {0x0A})),
       true},
      {"an AC size of 11", inserted_before_tables(base, huffman(1, 3, counts({{1, 1}}), {0x0B})),
       false},
      {"an AC run without size",
       inserted_before_tables(base, huffman(1, 3, counts({{1, 1}}), {0x10})), false},
      {"a DC size of 11", inserted_before_tables(base, huffman(0, 3, counts({{1, 1}}), {11})),
       true},
      {"a DC size of 12", inserted_before_tables(base, huffman(0, 3, counts({{1, 1}}), {12})),
       false},
      {"repeated DC symbols", inserted_before_tables(base, huffman(0, 3, counts({{2, 2}}), {3, 3})),
       false},
      {"a restart interval", inserted_before_tables(base, segment(0xDD, {0x00, 0x01})), false},
      {"a comment", inserted_before_tables(base, segment(0xFE, {'h', 'i'})), true},
      {"256 fill bytes", many_fill, false},
      {"200 fill bytes", some_fill, true},
      {"a progressive frame marker", sof2, false},
      {"a zero quantiser", zero_quant, false},
      {"a width above 4,096", wide, false},
      {"4 components",
       with_frame_components(base, {{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}, {4, 0x11, 1}}),
       false},
      {"sampling factors summing to 11",
       with_frame_components(base, {{1, 0x42, 0}, {2, 0x21, 1}, {3, 0x11, 1}}), false},
      {"a factor that does not divide the largest",
       with_frame_components(base, {{1, 0x31, 0}, {2, 0x21, 1}, {3, 0x11, 1}}), false},
      {"a repeated component id",
       with_frame_components(base, {{1, 0x22, 0}, {1, 0x11, 1}, {3, 0x11, 1}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk_baseline_jpeg_header(c.bytes).has_value(), c.passes);
  }
}

TEST(BaselineJpegWalk, EntropyDataMustEndExactlyAtEndOfImage) {
  const Bytes base = fixture("t.jpg");
  ASSERT_FALSE(base.empty());
  auto header = walk_baseline_jpeg_header(base);
  ASSERT_TRUE(header);
  // A stuffed FF whose 00 becomes another byte: a marker inside the data.
  Bytes marker = base;
  // Looks for an FF 00 pair, which stands for a data byte FF. Changing its second byte stops the
  // bit reader there, with MCUs still to come.
  std::size_t stuffed = header->entropy_start;
  while (stuffed + 1 < marker.size() && !(marker[stuffed] == 0xFF && marker[stuffed + 1] == 0))
    ++stuffed;
  ASSERT_LT(stuffed + 1, marker.size() - 2);
  marker[stuffed + 1] = 0x01;
  Bytes garbage = base;
  garbage.push_back(0x00);
  garbage.push_back(0x00);
  // Takes off the end marker and four data bytes, then puts the marker back, so that only the
  // missing data can cause the failure.
  Bytes short_data(base.begin(), base.end() - 6);
  short_data.push_back(0xFF);
  short_data.push_back(0xD9);
  Bytes no_eoi(base.begin(), base.end() - 2);

  struct Case {
    const char* what;
    const Bytes& bytes;
    bool passes;
  };
  for (const Case& c :
       {Case{"as cjpeg wrote it", base, true}, Case{"FF 01 in the data", marker, false},
        Case{"2 bytes after EOI", garbage, false},
        Case{"4 bytes of data missing", short_data, false}, Case{"no EOI", no_eoi, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk_baseline_jpeg_entropy(*header, c.bytes, {}), c.passes);
  }
}

TEST(BaselineJpegWalk, SplitMustLieInsideTheCodedData) {
  const Bytes b = fixture("small.jpg");
  ASSERT_FALSE(b.empty());
  auto header = walk_baseline_jpeg_header(b);
  ASSERT_TRUE(header);
  const std::uint64_t start = header->entropy_start;
  // The accepted range runs from one byte past the start of the coded data to the last byte before
  // the end marker; the offsets just outside it, start and size - 2, are refused.
  for (auto [split, passes] : std::vector<std::pair<std::uint64_t, bool>>{
           {start, false}, {start + 1, true}, {b.size() - 3, true}, {b.size() - 2, false}}) {
    SCOPED_TRACE(split);
    auto facts = validate_reconstruction_structure(ReconstructionFormat::Jpeg, b, true, split, {});
    EXPECT_EQ(facts.has_value(), passes);
    if (facts) {
      EXPECT_EQ(*facts, (StructureFacts{start, 300, 200}));
    }
  }
}

TEST(BaselineJpegWalk, StopIsAskedEvery4096BitsAndEndsTheWalk) {
  const Bytes b = fixture("t.jpg");
  ASSERT_FALSE(b.empty());
  auto header = walk_baseline_jpeg_header(b);
  ASSERT_TRUE(header);
  std::uint64_t asked = 0;
  EXPECT_TRUE(walk_baseline_jpeg_entropy(*header, b, [&] {
    ++asked;
    return false;
  }));
  // At least one question per 4,096 bits of the coded bytes, less stuffing.
  const std::uint64_t coded_bits = (b.size() - header->entropy_start - 2) * 8;
  // coded_bits includes stuffed 00 bytes, which the reader does not count, so an eighth is allowed
  // for them: 100 full intervals must bring at least 88 questions and at most 101.
  EXPECT_GE(asked, coded_bits / 4'096 - coded_bits / 4'096 / 8);
  EXPECT_LE(asked, coded_bits / 4'096 + 1);
  // The predicate says no three times and yes at the fourth question, so the walk has to get past
  // 16,384 bits before it is ended.
  std::uint64_t left = 3;
  EXPECT_FALSE(walk_baseline_jpeg_entropy(*header, b, [&] { return left-- == 0; }));
}

}  // namespace
}  // namespace kld::engine
