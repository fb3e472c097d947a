/*
 * Checks the preview byte helpers against tables of inputs with known answers. The range tests
 * fill a buffer with counting, put it behind a MemoryStream and compare what comes back with the
 * same buffer. That stream counts its reads and can fail from a chosen offset, so the tests can
 * tell a range refused up front from one that failed while being read.
 */
#include "engine/preview/preview_bytes.h"

#include <gtest/gtest.h>

#include "engine/preview/preview_test_support.h"

namespace kld::engine {
namespace {

using preview_test::MemoryStream;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // 7 is odd, so the values repeat only after 256 bytes, and a copy shifted by fewer bytes than
  // that differs at every position.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

constexpr std::uint64_t MIB32 = 33'554'432;

TEST(PreviewBytes, CandidateRangeEdges) {
  // The 100 spare bytes keep the 32 MiB cases clear of the end: 50 + 33,554,433 is still below
  // size, so only the length can refuse that one.
  const std::uint64_t size = MIB32 + 100;
  const auto content = counting(size);
  struct Case {
    const char* what;
    std::uint64_t start, length;
    std::optional<std::uint64_t> fail_from;
    bool reads;    // the range is read (else refused or failed)
    bool touches;  // the stream is read at all
  };
  // UINT64_MAX - 5 + 10 wraps to 4, which a check on the plain sum would take for an offset inside
  // the content.
  const Case cases[] = {
      {"exactly 32 MiB inside", 50, MIB32, {}, true, true},
      {"one byte more than 32 MiB", 50, MIB32 + 1, {}, false, false},
      {"ends at the stream's end", size - 10, 10, {}, true, true},
      {"passes the end by one", size - 10, 11, {}, false, false},
      {"length 0 inside", 1000, 0, {}, true, false},
      {"start past the end", size + 1, 0, {}, false, false},
      {"start + length overflows", UINT64_MAX - 5, 10, {}, false, false},
      {"read error in the middle", 0, 4096, 2048, false, true},
  };
  for (const auto& c : cases) {
    MemoryStream stream(content, c.fail_from);
    auto got = read_candidate_range(stream, stream.length(), c.start, c.length);
    ASSERT_EQ(got.has_value(), c.reads) << c.what;
    EXPECT_EQ(stream.reads() > 0, c.touches) << c.what;
    if (got) {
      ASSERT_EQ(got->size(), c.length) << c.what;
      EXPECT_TRUE(std::equal(got->begin(), got->end(),
                             content.begin() + static_cast<std::ptrdiff_t>(c.start)))
          << c.what;
    }
  }
}

TEST(PreviewBytes, BoundedRangeChargesOnlyStreamReads) {
  const auto content = counting(10000);
  MemoryStream stream(content);
  const std::vector<std::uint8_t> head(content.begin(), content.begin() + 1000);
  // The last two numbers are the budget, 300 bytes and 2 reads. The first request ends at 10 + 990
  // = 1000, exactly where the head ends.
  BoundedStreamReads reads{stream, content.size(), head, 300, 2};
  // Inside the head: copied, free.
  auto a = read_bounded_range(reads, 10, 990);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->front(), content[10]);
  EXPECT_EQ(stream.reads(), 0u);
  EXPECT_EQ(reads.bytes_left, 300u);
  // Past the head: charged.
  auto b = read_bounded_range(reads, 5000, 200);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::equal(b->begin(), b->end(), content.begin() + 5000));
  EXPECT_EQ(reads.bytes_left, 100u);
  EXPECT_EQ(reads.reads_left, 1u);
  // More than the bytes left: refused without cost.
  EXPECT_FALSE(read_bounded_range(reads, 5000, 101));
  EXPECT_EQ(reads.reads_left, 1u);
  // Straddling the head's end is a stream read.
  EXPECT_TRUE(read_bounded_range(reads, 990, 20));
  EXPECT_EQ(reads.reads_left, 0u);
  // No read left.
  EXPECT_FALSE(read_bounded_range(reads, 6000, 1));
  // Passing the content's end, or overflowing: nothing, no cost.
  BoundedStreamReads more{stream, content.size(), head, 1 << 20, 10};
  // 9990 + 11 is one past the 10,000 bytes, and UINT64_MAX + 2 wraps to 1. The budget is ample
  // here, so neither refusal can come from it.
  EXPECT_FALSE(read_bounded_range(more, 9990, 11));
  EXPECT_FALSE(read_bounded_range(more, UINT64_MAX, 2));
  EXPECT_EQ(more.reads_left, 10u);
  EXPECT_FALSE(more.read_failed);
  // A stream error sets the flag.
  MemoryStream failing(content, 7000);
  BoundedStreamReads broken{failing, content.size(), head, 1 << 20, 10};
  // Bytes 6990 to 6999 can still be served before the error at 7000, so the failure may follow a
  // partial read.
  EXPECT_FALSE(read_bounded_range(broken, 6990, 20));
  EXPECT_TRUE(broken.read_failed);
}

TEST(PreviewBytes, RawNames) {
  // What counts is the part after the last dot, or the whole name without a dot, in either letter
  // case. It must match in full: nefx and ne both fail.
  const std::pair<const char*, bool> cases[] = {
      {"IMG_0001.CR2", true},
      {"shot.Nef", true},
      {"a.nrw", true},
      {"b.cr3", true},
      {"c.ARW", true},
      {"d.raf", true},
      {"e.orf", true},
      {"f.rw2", true},
      {"g.dng", true},
      {"h.pef", true},
      {"i.srw", true},
      {"dng", true},
      {"shot.nef.partial", false},
      {"raw", false},
      {"x.jpg", false},
      {"x.", false},
      {"", false},
      {"photo.nefx", false},
      {".nef", true},
      {"x.ne", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(has_raw_name(name), want) << name;
}

TEST(PreviewBytes, OrderedReadsAndSamples) {
  const std::vector<std::uint8_t> b = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  EXPECT_EQ(read_u16_ordered(true, b), 0x3412);
  EXPECT_EQ(read_u16_ordered(false, b), 0x1234);
  EXPECT_EQ(read_u32_ordered(true, b), 0x78563412u);
  EXPECT_EQ(read_u32_ordered(false, b), 0x12345678u);
  EXPECT_FALSE(read_u16_ordered(true, std::span(b).first(1)));
  EXPECT_FALSE(read_u32_ordered(false, std::span(b).first(3)));
  // The leading 7 shows that samples are appended and earlier ones kept.
  std::vector<std::uint32_t> out = {7};
  unpack_u32_samples(false, b, out);  // the odd last byte is not a sample
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 0x12345678u, 0x9ABCDEF0u}));
}

TEST(PreviewBytes, SortByLengthIsStable) {
  // The first numbers tell equal lengths apart: 2 must stay before 4, and 1 before 3.
  std::vector<JpegReference> refs = {{1, 10}, {2, 30}, {3, 10}, {4, 30}};
  sort_by_length_desc(refs);
  EXPECT_EQ(refs, (std::vector<JpegReference>{{2, 30}, {4, 30}, {1, 10}, {3, 10}}));
}

TEST(PreviewBytes, RangeText) {
  // In both cases the first text is the second argument, and the second text is that minus the
  // first argument: 1000 - 1000 gives 0.
  EXPECT_EQ(preview_range_text(1000, 1000, 512, "Bad acquisition range"),
            (EvidenceRange{"1000", "0", "512", "Bad acquisition range"}));
  EXPECT_EQ(preview_range_text(0, 18446744073709551615u, 0, "Not acquired"),
            (EvidenceRange{"18446744073709551615", "18446744073709551615", "0", "Not acquired"}));
}

}  // namespace
}  // namespace kld::engine
