// LZNT1 chunks made by hand, compression units over a memory volume, the
// layout digest, and the three stream forms with their sequential reader.
#include "zephrin/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include "zephrin/block/memory.h"
#include "zephrin/ntfs/stream.h"
#include "zephrin/ntfs/ntfs_test_support.h"

namespace zephrin::ntfs {
namespace {

using namespace testing;
using zephrin::fs::SeekFrom;

// A compressed chunk around a token payload.
Bytes chunk(const Bytes& payload) {
  // The two header bytes are little-endian: the low 12 bits hold the payload size minus one, the
  // top nibble 0xB marks a compressed chunk. A 23-byte payload gives 0x16 0xB0. The payload must
  // hold 1 to 4096 bytes, since an empty one would wrap the subtraction and a longer one would
  // spill into the top nibble.
  Bytes c{static_cast<std::uint8_t>((payload.size() - 1) & 0xFF),
          static_cast<std::uint8_t>(0xB0 | ((payload.size() - 1) >> 8))};
  c.insert(c.end(), payload.begin(), payload.end());
  return c;
}
Bytes raw_chunk(const Bytes& data) {
  // Same size field as a compressed chunk, but top nibble 0x3: the compressed bit is clear and the
  // signature bits stay. 4096 data bytes give 0xFF 0x3F.
  Bytes c{static_cast<std::uint8_t>((data.size() - 1) & 0xFF),
          static_cast<std::uint8_t>(0x30 | ((data.size() - 1) >> 8))};
  c.insert(c.end(), data.begin(), data.end());
  return c;
}
// Literals in groups of eight behind a zero flag byte.
Bytes literal_payload(const Bytes& data) {
  Bytes p;
  for (std::size_t i = 0; i < data.size(); i += 8) {
    // A zero flag byte says that the next eight tokens are all literals. 20 data bytes become 23
    // payload bytes, with flags before bytes 0, 8 and 16; the last group is simply shorter.
    p.push_back(0);
    for (std::size_t k = i; k < std::min(data.size(), i + 8); ++k) p.push_back(data[k]);
  }
  return p;
}
// Tokens in groups of eight behind their flag byte: a literal byte, or a
// phrase token (bit set).
struct Token {
  bool phrase;
  // Holds the byte itself for a literal, or the 16-bit result of phrase() for a phrase token.
  std::uint16_t value;
};
Bytes encode(const std::vector<Token>& tokens) {
  Bytes p;
  for (std::size_t i = 0; i < tokens.size(); i += 8) {
    // The flag byte is remembered by index, not by pointer, because the push_backs that follow may
    // move the buffer before its bits are set.
    const std::size_t flag_at = p.size();
    p.push_back(0);
    for (std::size_t k = i; k < std::min(tokens.size(), i + 8); ++k) {
      if (tokens[k].phrase) {
        // Flag bits run from the lowest up, one per token: a phrase as third token of its group
        // sets bit 2, so the flag byte becomes 0x04.
        p[flag_at] |= static_cast<std::uint8_t>(1u << (k - i));
        // A phrase takes two bytes, low byte first, where a literal takes one.
        p.push_back(static_cast<std::uint8_t>(tokens[k].value));
        p.push_back(static_cast<std::uint8_t>(tokens[k].value >> 8));
      } else {
        p.push_back(static_cast<std::uint8_t>(tokens[k].value));
      }
    }
  }
  return p;
}
// The token of a phrase at chunk position p, by the split LZNT1 uses there.
std::uint16_t phrase(std::size_t p, std::size_t distance, std::size_t length) {
  unsigned length_bits = 12;
  // Every doubling of the position past 16 moves one bit from length to distance, so that a
  // distance can reach the start of the chunk. Positions 1 to 16 keep 12 length bits, 17 has 11,
  // 33 has 10 and 2049 has 4. p must be at least 1, or p - 1 wraps to a huge value.
  for (std::size_t x = p - 1; x >= 16; x >>= 1) --length_bits;
  // Distance is stored less 1 and length less 3, the shortest phrase. phrase(2, 2, 10) is (1 <<
  // 12) | 7 = 0x1007. Neither value is checked against its bit field, so the caller must pass ones
  // that fit.
  return static_cast<std::uint16_t>(((distance - 1) << length_bits) | (length - 3));
}
// One byte repeated 4096 times: a literal and one overlapping phrase.
Bytes fill_chunk(std::uint8_t b) {
  // At position 1, distance 1 copies the byte just written, 4095 times; with the literal that
  // fills the 4096-byte chunk. The token is 4092, or 0x0FFC, and flag byte 0x02 marks the second
  // token as the phrase. The whole chunk takes six bytes with its header.
  const std::uint16_t t = phrase(1, 1, 4095);
  return chunk({0x02, b, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)});
}
Bytes pattern(std::size_t n, std::size_t seed = 7) {
  Bytes b(n);
  // The i / 251 term shifts every block of 251 bytes by one, so blocks do not simply repeat: with
  // seed 7, byte 0 is 0 and byte 251 is 1. Data read from a wrong offset therefore tends to show
  // up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * seed + i / 251) % 251);
  return b;
}
std::string error_of(const Bytes& input, std::uint64_t target, std::uint64_t unit = 65536) {
  auto r = decode_lznt1_unit(input, target, unit);
  // Success maps to "ok", so one string comparison covers both outcomes and a failed test prints
  // the message.
  return r ? std::string("ok") : r.error().message();
}

TEST(NtfsLznt1Decode, LiteralsOnly) {
  Bytes data = pattern(20);
  auto out = decode_lznt1_unit(chunk(literal_payload(data)), 20, 4096);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, data);
}

TEST(NtfsLznt1Decode, OverlappingPhrase) {
  // The length 10 exceeds the distance 2, so the copy must go byte by byte and reuse bytes it has
  // just produced; copying a block of 10 at once would read output not yet written.
  const std::uint16_t t = phrase(2, 2, 10);
  auto out = decode_lznt1_unit(
      chunk({0x04, 'a', 'b', static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)}), 12,
      4096);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(std::string(out->begin(), out->end()), "abababababab");
}

TEST(NtfsLznt1Decode, EveryLengthDistanceSplit) {
  // At each position where one bit moves from length to distance, a phrase
  // reaching back to the chunk's first byte must decode.
  for (std::size_t p : {2u, 15u, 16u, 17u, 32u, 33u, 64u, 65u, 128u, 129u, 256u, 257u, 512u, 513u,
                        1024u, 1025u, 2048u, 2049u, 3000u}) {
    Bytes lits = pattern(p);
    std::vector<Token> tokens;
    for (std::uint8_t b : lits) tokens.push_back({false, b});
    // Distance p is the largest one legal at position p and length 3 the shortest, so a split that
    // is off by one bit yields another distance or length. At p = 17 the token is (16 << 11) | 0.
    tokens.push_back({true, phrase(p, p, 3)});
    auto out = decode_lznt1_unit(chunk(encode(tokens)), p + 3, 4096);
    ASSERT_TRUE(out) << "p=" << p << ": " << out.error().message();
    Bytes want = lits;
    // The wanted bytes grow one at a time from p places back, which also holds at p = 2, where the
    // third copied byte is itself a copy.
    for (int k = 0; k < 3; ++k) want.push_back(want[want.size() - p]);
    EXPECT_EQ(*out, want) << "p=" << p;
  }
}

TEST(NtfsLznt1Decode, ChunkBoundaries) {
  // A raw 4096-byte chunk, then a compressed one: the second starts afresh at
  // position 0 of its own chunk.
  Bytes first = pattern(4096, 3);
  Bytes input = raw_chunk(first);
  // This chunk's token is split for position 1. If the decoder carried its position over from the
  // raw chunk, it would read the token with fewer length bits and get another phrase.
  Bytes tail = fill_chunk('z');
  input.insert(input.end(), tail.begin(), tail.end());
  auto out = decode_lznt1_unit(input, 8192, 65536);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out->begin()));
  EXPECT_EQ(std::count(out->begin() + 4096, out->end(), 'z'), 4096);

  // A short chunk is fine at the end of the valid length and refused before.
  Bytes short_chunk = chunk(literal_payload(pattern(100)));
  Bytes ok = fill_chunk('a');
  ok.insert(ok.end(), short_chunk.begin(), short_chunk.end());
  EXPECT_EQ(error_of(ok, 4196), "ok");
  // The target may end inside a chunk: 4096 bytes come from the first one and only 54 of the 100
  // in the second.
  auto cut = decode_lznt1_unit(ok, 4150, 65536);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 4150u);
  // Here the 100-byte chunk comes first, with output still due after it. Non-final chunks must
  // yield 4096 bytes, because later data is placed on that assumption.
  Bytes bad = short_chunk;
  bad.insert(bad.end(), ok.begin(), ok.end());
  EXPECT_EQ(error_of(bad, 4196), "unsupported NTFS feature: NTFS LZNT1: short non-final chunk");
}

TEST(NtfsLznt1Decode, MalformedChunksAreErrors) {
  const std::string p = "unsupported NTFS feature: NTFS LZNT1: ";
  // The token value is 0, that is distance 1 and length 3. Below it is put at chunk position 0,
  // where no earlier byte exists to copy.
  const std::uint16_t t = phrase(1, 1, 3);
  const Bytes first_phrase =
      chunk({0x01, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)});
  // Distance 3 with only two bytes decoded would reach before the start of the chunk.
  const std::uint16_t far = phrase(2, 3, 3);
  // The length still fits the 12-bit field (4093), but 1 + 4096 bytes would overrun the 4096-byte
  // chunk.
  const std::uint16_t overlong = phrase(1, 1, 4096);
  // One full chunk plus a single zero byte: the target of 8192 calls for a second chunk, and one
  // byte is only half a header.
  Bytes two_fills = fill_chunk('a');
  two_fills.resize(two_fills.size() + 1, 0);
  struct Case {
    Bytes input;
    std::uint64_t target;
    std::string text;
  };
  // Each input breaks one rule. In the hand-written headers, 0xA0 carries wrong signature bits,
  // and 0x09 0xB0 promises ten payload bytes where two follow. The empty flag group is a second
  // flag byte with no token after it, and the truncated phrase has one of its two bytes.
  const std::vector<Case> cases = {
      {first_phrase, 3, "invalid phrase distance or length"},
      {chunk({0x04, 'a', 'b', static_cast<std::uint8_t>(far), static_cast<std::uint8_t>(far >> 8)}),
       5, "invalid phrase distance or length"},
      {chunk({0x02, 'a', static_cast<std::uint8_t>(overlong),
              static_cast<std::uint8_t>(overlong >> 8)}),
       4097, "invalid phrase distance or length"},
      {Bytes{0x05}, 10, "truncated chunk header"},
      {Bytes{0x00, 0x00}, 10, "early end marker"},
      {Bytes{0x03, 0xA0, 1, 2, 3, 4}, 10, "invalid chunk signature"},
      {Bytes{0x09, 0xB0, 0, 'a'}, 10, "truncated chunk payload"},
      {chunk({0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}), 10, "empty flag group"},
      {chunk({0x02, 'a', 0x01}), 10, "truncated phrase"},
      {two_fills, 8192, "truncated chunk header"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input, c.target), p + c.text) << c.text;
  // The bounds are refused although the chunk itself is well formed: first a unit size of 3000,
  // then a target larger than its unit.
  EXPECT_EQ(error_of(fill_chunk('a'), 10, 3000), p + "invalid compression unit bounds");
  EXPECT_EQ(error_of(fill_chunk('a'), 70000, 65536), p + "invalid compression unit bounds");
}

// A volume of 4096-byte clusters held in memory.
struct Volume {
  static constexpr std::uint32_t kCluster = 4096;
  // 256 clusters make 1 MiB. put() does no bounds check, so lcn * 4096 plus the data size must
  // stay within that.
  Bytes bytes = Bytes(256 * kCluster, 0);
  void put(std::uint64_t lcn, const Bytes& data) {
    std::copy(data.begin(), data.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(lcn * kCluster));
  }
  zephrin::block::SharedSource source() const {
    return std::make_shared<zephrin::block::MemorySource>(bytes);
  }
};

TEST(NtfsStreams, ResidentAndSequentialReader) {
  NtfsStream s = open_resident_stream(pattern(100));
  Bytes buf(40);
  // Reads are clipped at the end: 10 of the 40 bytes asked for are left at offset 90. At the end
  // itself, and for an empty buffer, the result is 0 and not an error.
  EXPECT_EQ(s.read_at(90, buf), 10u);
  EXPECT_EQ(s.read_at(100, buf), 0u);
  EXPECT_EQ(s.read_at(5, std::span<std::uint8_t>()), 0u);
  ASSERT_EQ(s.seek(SeekFrom::end(-30)), 70u);
  EXPECT_EQ(s.read(buf), 30u);
  EXPECT_EQ(s.position(), 100u);
  // One byte before the start is refused, and the position stays at 100. Seeking past the end is
  // allowed instead, and a read there returns 0.
  EXPECT_EQ(s.seek(SeekFrom::end(-101)).error().message(), "seek out of range");
  EXPECT_EQ(s.position(), 100u);
  EXPECT_EQ(s.seek(SeekFrom::start(5000)), 5000u);
  EXPECT_EQ(s.read(buf), 0u);
  NtfsStream c = s.clone();
  // A clone starts at position 0, although the stream it came from stands at 5000.
  EXPECT_EQ(c.position(), 0u);
  Bytes all;
  ASSERT_TRUE(c.read_to_end(all));
  EXPECT_EQ(all, pattern(100));
}

TEST(NtfsStreams, NonResidentRunsSparseAndUninitialized) {
  Volume v;
  v.put(10, pattern(8192, 3));
  v.put(20, pattern(4096, 5));
  // The uninitialised tail's clusters lie past the source: reading them would fail.
  std::vector<DataRun> runs{DataRun::allocated(2, 20, 1), DataRun::allocated(0, 10, 2),
                            DataRun::hole(3, 1), DataRun::allocated(4, 1000000, 2)};
  NtfsStream s = open_nonresident_stream(v.source(), Volume::kCluster, runs, 6 * 4096, 4 * 4096);
  Bytes all(6 * 4096);
  ASSERT_EQ(s.read_at(0, all), all.size());
  Bytes want = pattern(8192, 3);
  Bytes p5 = pattern(4096, 5);
  want.insert(want.end(), p5.begin(), p5.end());
  // The zeros cover three clusters: the hole at VCN 3 and the uninitialised VCNs 4 and 5.
  want.resize(6 * 4096, 0);
  EXPECT_EQ(all, want);
  NtfsStream gap = open_nonresident_stream(v.source(), Volume::kCluster,
                                           {DataRun::allocated(0, 10, 1)}, 3 * 4096, 3 * 4096);
  Bytes buf(10);
  // Only VCN 0 is mapped while the sizes claim three clusters. Offset 4096 falls in VCN 1, and a
  // missing extent is an error, unlike a hole, which reads as zeros.
  EXPECT_EQ(gap.read_at(4096, buf).error(), NtfsError::no_extent_for_vcn(1));
  auto whole = read_stream_to_vec(gap, 100);
  EXPECT_EQ(whole.error().message(),
            "unsupported NTFS feature: stream of 12288 bytes exceeds the 100-byte in-memory limit");
}

struct Lznt1Case {
  Volume volume;
  std::vector<DataRun> runs;
  Bytes expected;
  std::uint64_t compressed = 0;
};

// Unit 0: 16 raw clusters; unit 1: one cluster of compressed chunks and 15
// sparse; unit 2: all sparse; unit 3: partly valid, compressed.
Lznt1Case lznt1_case() {
  Lznt1Case c;
  Bytes raw = pattern(65536, 11);
  c.volume.put(30, raw);
  Bytes unit1;
  // Sixteen chunks of six bytes make 96 bytes, which expand to the full 65536 of the unit and fit
  // easily in its single cluster.
  for (int i = 0; i < 16; ++i) {
    Bytes f = fill_chunk(static_cast<std::uint8_t>('A' + i));
    unit1.insert(unit1.end(), f.begin(), f.end());
  }
  c.volume.put(60, unit1);
  Bytes unit3 = chunk(literal_payload(pattern(1000, 13)));
  c.volume.put(80, unit3);
  // Unit boundaries fall at VCN 16, 32 and 48. A unit with all 16 clusters allocated is raw, one
  // with allocated clusters followed by a hole is compressed, and one that is all hole reads as
  // zeros.
  c.runs = {DataRun::allocated(0, 30, 16), DataRun::allocated(16, 60, 1), DataRun::hole(17, 15),
            DataRun::hole(32, 16),         DataRun::allocated(48, 80, 1), DataRun::hole(49, 15)};
  c.expected = raw;
  for (int i = 0; i < 16; ++i)
    c.expected.insert(c.expected.end(), 4096, static_cast<std::uint8_t>('A' + i));
  // Two units are present so far, so this appends the zeros of unit 2.
  c.expected.resize(3 * 65536, 0);
  Bytes tail = pattern(1000, 13);
  c.expected.insert(c.expected.end(), tail.begin(), tail.end());
  // Allocated clusters only: 16 + 0 + 1 + 1 for the units holding data, with unit 2 adding none.
  c.compressed = 18 * 4096;
  return c;
}

NtfsResult<NtfsStream> open_case(const Lznt1Case& c, std::uint64_t data_size,
                                 std::uint64_t initialized) {
  // The stream is opened with the digest of the layout just checked, so both calls must get the
  // same runs, sizes and cluster count, or the open refuses.
  auto layout =
      check_lznt1_layout(4096, 256, c.runs, data_size, initialized, 64 * 4096, c.compressed, 4);
  if (!layout) return std::unexpected(layout.error());
  return open_lznt1_stream(c.volume.source(), 4096, 256, c.runs, data_size, initialized, 64 * 4096,
                           c.compressed, 4, layout->digest);
}

TEST(NtfsLznt1Streams, RawCompressedAndSparseUnits) {
  Lznt1Case c = lznt1_case();
  auto s = open_case(c, c.expected.size(), c.expected.size());
  ASSERT_TRUE(s) << s.error().message();
  Bytes all;
  ASSERT_TRUE(s->read_to_end(all));
  EXPECT_EQ(all, c.expected);
  // Reads across unit boundaries at odd offsets.
  Bytes piece(70000);
  // Bytes 60000 to 130000 cross 65536: 5536 come from raw unit 0 and the other 64464 from decoded
  // unit 1.
  ASSERT_EQ(s->read_at(60000, piece), 70000u);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), c.expected.begin() + 60000));
  // Past the initialised size everything is zero, without decoding there.
  auto half = open_case(c, c.expected.size(), 65536 + 100);
  ASSERT_TRUE(half);
  Bytes h(c.expected.size());
  ASSERT_EQ(half->read_at(0, h), h.size());
  // The initialised size ends 100 bytes into unit 1, so one compressed unit yields decoded bytes
  // up to 65636 and zeros after.
  EXPECT_TRUE(std::equal(h.begin(), h.begin() + 65636, c.expected.begin()));
  EXPECT_TRUE(std::all_of(h.begin() + 65636, h.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(NtfsLznt1Streams, ClonesShareTheUnitCache) {
  Lznt1Case c = lznt1_case();
  auto s = open_case(c, c.expected.size(), c.expected.size());
  ASSERT_TRUE(s);
  NtfsStream a = s->clone();
  NtfsStream b = s->clone();
  Bytes x(4096), y(4096);
  for (std::uint64_t k = 0; k < 8; ++k) {
    // The two clones keep one unit apart: the unit that b reads in one round is the one a reads in
    // the next, at another offset. An entry left by one clone must therefore serve the other
    // correctly.
    const std::uint64_t oa = (k % 4) * 65536 + 123, ob = ((k + 1) % 4) * 65536 + 321;
    // The last unit holds only 1000 valid bytes, so a gets 877 there and b 679. Just that many are
    // compared, as the rest of the buffer may keep bytes from the round before.
    const std::uint64_t na = std::min<std::uint64_t>(4096, c.expected.size() - oa);
    const std::uint64_t nb = std::min<std::uint64_t>(4096, c.expected.size() - ob);
    ASSERT_EQ(a.read_at(oa, x), na);
    ASSERT_EQ(b.read_at(ob, y), nb);
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + na, c.expected.begin() + oa));
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + nb, c.expected.begin() + ob));
  }
}

TEST(NtfsLznt1Streams, UnitRefusals) {
  Lznt1Case c = lznt1_case();
  // Data resumes at VCN 4 after the hole at VCN 2, so the unit is neither raw nor compressed. The
  // unit is read directly, because the layout check would already refuse these runs.
  c.runs = {DataRun::allocated(0, 30, 2), DataRun::hole(2, 2), DataRun::allocated(4, 40, 12)};
  NtfsStream::Lznt1Data d;
  d.cluster_size = 4096;
  // 16 clusters are one unit, so index 1 below is out of range.
  d.allocated_clusters = 16;
  d.source = c.volume.source();
  d.runs = std::make_shared<const std::vector<DataRun>>(c.runs);
  auto mixed = read_compression_unit(d, 0, 65536);
  EXPECT_EQ(mixed.error().message(), "unsupported NTFS feature: NTFS LZNT1: invalid mixed CU");
  EXPECT_EQ(read_compression_unit(d, 1, 10).error().message(),
            "unsupported NTFS feature: NTFS LZNT1: unit outside runlist");
  d.runs = std::make_shared<const std::vector<DataRun>>(
      std::vector<DataRun>{DataRun::allocated(0, 30, 8)});
  // The run covers VCN 0 to 7 of the 16 that unit 0 needs, so the first missing one is reported.
  EXPECT_EQ(read_compression_unit(d, 0, 100).error(), NtfsError::no_extent_for_vcn(8));
}

TEST(NtfsLznt1Layout, ChecksAndDigest) {
  Lznt1Case c = lznt1_case();
  const std::uint64_t size = c.expected.size();
  auto base = check_lznt1_layout(4096, 256, c.runs, size, size, 64 * 4096, c.compressed, 4);
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->allocated_clusters, 64u);
  EXPECT_EQ(base->physical_clusters, 18u);
  EXPECT_TRUE(base->sparse);
  // Any run, size or the volume's cluster count changes the digest.
  auto moved = c.runs;
  // Cluster 61 is free and inside the volume, so the layout stays valid and only the digest can
  // tell the two apart.
  moved[1].lcn = 61;
  EXPECT_NE(check_lznt1_layout(4096, 256, moved, size, size, 64 * 4096, c.compressed, 4)->digest,
            base->digest);
  EXPECT_NE(check_lznt1_layout(4096, 257, c.runs, size, size, 64 * 4096, c.compressed, 4)->digest,
            base->digest);
  EXPECT_NE(
      check_lznt1_layout(4096, 256, c.runs, size, size - 1, 64 * 4096, c.compressed, 4)->digest,
      base->digest);
  // The digest was made for 256 clusters and the open states 257, so the identity no longer
  // matches.
  auto reopened = open_lznt1_stream(c.volume.source(), 4096, 257, c.runs, size, size, 64 * 4096,
                                    c.compressed, 4, base->digest);
  EXPECT_EQ(reopened.error().message(),
            "unsupported NTFS feature: NTFS LZNT1 layout identity or volume bounds changed");
  // A volume shorter than its cluster count also refuses.
  auto small = open_lznt1_stream(
      c.volume.source(), 4096, 1000, c.runs, size, size, 64 * 4096, c.compressed, 4,
      check_lznt1_layout(4096, 1000, c.runs, size, size, 64 * 4096, c.compressed, 4)->digest);
  EXPECT_FALSE(small);

  const std::string p = "unsupported NTFS feature: NTFS LZNT1: ";
  auto err = [&](std::uint32_t cs, std::vector<DataRun> runs, std::uint64_t alloc,
                 std::uint64_t compressed, std::uint8_t unit = 4) {
    auto r = check_lznt1_layout(cs, 256, runs, size, size, alloc, compressed, unit);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(err(8192, c.runs, 64 * 4096, c.compressed),
            p + "unsupported geometry, size or run count");
  EXPECT_EQ(err(4096, c.runs, 64 * 4096, c.compressed, 3),
            p + "unsupported geometry, size or run count");
  EXPECT_EQ(err(4096, {}, 64 * 4096, c.compressed), p + "unsupported geometry, size or run count");
  EXPECT_EQ(err(4096, c.runs, 64 * 4096 + 1, c.compressed),
            p + "invalid allocated or compressed size");
  // The data needs four units, or 64 clusters; 80 would be a whole unit more.
  EXPECT_EQ(err(4096, c.runs, 80 * 4096, c.compressed), p + "invalid allocated or compressed size");
  auto gap = c.runs;
  // The run before ends at VCN 17, so starting at 18 leaves one cluster undescribed.
  gap[2].vcn = 18;
  EXPECT_EQ(err(4096, gap, 64 * 4096, c.compressed), p + "VCN gap or overlap");
  auto past = c.runs;
  past.push_back(DataRun::hole(64, 16));
  EXPECT_EQ(err(4096, past, 64 * 4096, c.compressed), p + "VCN range outside logical units");
  // The compressed size equals the 10 + 4 allocated clusters, so that the order inside the unit is
  // the only thing wrong. The cases below with runs of their own match it in the same way.
  EXPECT_EQ(err(4096,
                {DataRun::allocated(0, 30, 10), DataRun::hole(10, 2), DataRun::allocated(12, 50, 4),
                 DataRun::hole(16, 48)},
                64 * 4096, 14 * 4096),
            p + "allocated data after sparse CU suffix");
  EXPECT_EQ(
      err(4096, {DataRun::allocated(0, 250, 16), DataRun::hole(16, 48)}, 64 * 4096, 16 * 4096),
      p + "physical run outside volume");
  // One cluster less than the 18 that the runs allocate.
  EXPECT_EQ(err(4096, c.runs, 64 * 4096, c.compressed - 4096),
            p + "runlist coverage or physical size mismatch");
  EXPECT_EQ(
      err(4096,
          {DataRun::allocated(0, 30, 16), DataRun::allocated(16, 35, 1), DataRun::hole(17, 47)},
          64 * 4096, 17 * 4096),
      p + "overlapping physical runs");
}

}  // namespace
}  // namespace zephrin::ntfs
