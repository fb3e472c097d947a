// The windows the walkers read through, and the searches and checksums over
// them.
#include <gtest/gtest.h>

#include "base/crc.h"
#include "zephrin/format/format_test_support.h"
#include "zephrin/format/search.h"

namespace zephrin::format {
namespace {

using testing::CountingStream;
using testing::CountingWindow;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(Windows, SpanWindowReadsExactlyAndRefusesPastTheEnd) {
  const auto bytes = pattern(100);
  SpanWindow w(bytes, 16);
  auto r = w.read(90, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data(), bytes.data() + 90);
  EXPECT_EQ(r->size(), 10u);
  EXPECT_TRUE(w.read(100, 0));
  EXPECT_EQ(w.read(95, 6).error(), WindowError::end(95, 6, 100));
  EXPECT_EQ(w.read(UINT64_MAX, 2).error().kind(), WindowError::Kind::End);
  EXPECT_EQ(w.held(98, 16).size(), 2u);
  EXPECT_TRUE(w.held(100, 16).empty());
  EXPECT_EQ(w.max_read(), 16u);
  EXPECT_FALSE(w.stop_requested());

  auto f = read_fixed<4>(w, 96);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->u8<3>(), bytes[99]);
  EXPECT_EQ(read_fixed<4>(w, 97).error(), WindowError::end(97, 4, 100));
}

TEST(Windows, StreamWindowReadsWhatIsAskedAndKeepsTheStreamsError) {
  const auto bytes = pattern(1'000);
  CountingStream stream(bytes);
  StreamWindow w(stream, bytes.size());
  auto a = w.read(100, 50);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::equal(a->begin(), a->end(), bytes.begin() + 100));
  EXPECT_EQ(stream.bytes_read(), 50u);  // nothing beyond the range
  // A range inside the last read is served from it.
  auto b = w.read(120, 10);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::equal(b->begin(), b->end(), bytes.begin() + 120));
  EXPECT_EQ(stream.seeks(), 1u);
  EXPECT_EQ(w.held(140, 100).size(), 10u);
  EXPECT_TRUE(w.held(150, 100).empty());
  // Past the content length nothing is read.
  EXPECT_EQ(w.read(990, 11).error(), WindowError::end(990, 11, 1'000));
  EXPECT_EQ(stream.seeks(), 1u);
  EXPECT_TRUE(w.read(1'000, 0));
  EXPECT_EQ(stream.seeks(), 1u);
  // A read longer than the piece size is allowed: the caller bounds it.
  StreamWindow small(stream, bytes.size(), 64);
  EXPECT_EQ(small.read(0, 1'000)->size(), 1'000u);

  // Content claimed longer than the stream: the stream's own error.
  StreamWindow claimed(stream, bytes.size() + 20);
  auto cut = claimed.read(990, 20);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), WindowError::Kind::Io);
  ASSERT_NE(cut.error().stream_error(), nullptr);
  EXPECT_EQ(stream_error(cut.error()).kind(), zephrin::fs::StreamError::Kind::UnexpectedEof);
  EXPECT_TRUE(claimed.held(990, 10).empty());  // a failed fill holds nothing
  EXPECT_EQ(stream_error(WindowError::end(0, 1, 0)).kind(),
            zephrin::fs::StreamError::Kind::UnexpectedEof);
}

TEST(WindowSearch, FindsAcrossPiecesAndStops) {
  auto bytes = pattern(1'000);
  const auto needle_bytes = needle("NEEDLE");
  // Straddles the border of the first 256-byte piece.
  std::copy(needle_bytes.begin(), needle_bytes.end(), bytes.begin() + 253);
  CountingWindow w(bytes, 256);
  auto f = find_forward(w, needle_bytes, 0, UINT64_MAX, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (FindResult{FindResult::Kind::Found, 253}));
  EXPECT_EQ(w.polls(), 2u);  // one per piece
  // The held piece answers a search for a match inside it without a read.
  const auto reads = w.reads();
  auto again = find_forward(w, needle_bytes, 253, UINT64_MAX, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->position, 253u);
  EXPECT_EQ(w.reads(), reads);

  // Bounded by `to` and by the end.
  EXPECT_EQ(find_forward(w, needle_bytes, 0, 258, nullptr)->kind, FindResult::Kind::NotFound);
  EXPECT_EQ(find_forward(w, needle_bytes, 0, 259, nullptr)->kind, FindResult::Kind::Found);
  EXPECT_EQ(find_forward(w, needle_bytes, 254, UINT64_MAX, nullptr)->kind,
            FindResult::Kind::NotFound);
  EXPECT_EQ(find_forward(w, {}, 0, UINT64_MAX, nullptr)->kind, FindResult::Kind::NotFound);

  // The stop predicate is asked of full pieces only.
  std::vector<std::uint8_t> zeros(600, 0);
  CountingWindow z(zeros, 256);
  auto stopped = find_forward(z, needle_bytes, 10, UINT64_MAX, is_all_zero);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (FindResult{FindResult::Kind::Stopped, 10}));
  CountingWindow tail{std::span(zeros).first(200), 256};
  EXPECT_EQ(find_forward(tail, needle_bytes, 0, UINT64_MAX, is_all_zero)->kind,
            FindResult::Kind::NotFound);

  // A stop request of the window ends the search at its poll.
  CountingWindow cancelled(bytes, 64, 3);
  auto c = find_forward(cancelled, needle_bytes, 300, UINT64_MAX, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), WindowError::Kind::Stopped);
  EXPECT_EQ(cancelled.polls(), 3u);
}

TEST(WindowSearch, ChecksumInPiecesAndBytePredicates) {
  const auto bytes = pattern(1'000);
  CountingWindow w(bytes, 64);
  auto crc = crc32_of(w, 10, 900, kld::base::crc32(std::span(bytes).first(10)));
  ASSERT_TRUE(crc);
  EXPECT_EQ(*crc, kld::base::crc32(std::span(bytes).first(910)));
  EXPECT_EQ(w.reads(), 15u);  // 900 bytes in pieces of 64
  EXPECT_EQ(crc32_of(w, 990, 11).error(), WindowError::end(990, 11, 1'000));
  EXPECT_EQ(*crc32_of(w, 5, 0, 7), 7u);

  const auto text = needle("abcabc");
  EXPECT_EQ(find_in(text, needle("bc")), 1u);
  EXPECT_EQ(find_in(text, needle("bc"), 2), 4u);
  EXPECT_FALSE(find_in(text, needle("bc"), 5));
  EXPECT_FALSE(find_in(text, needle("bc"), 7));
  EXPECT_EQ(find_last(text, needle("bc")), 4u);
  EXPECT_FALSE(find_last(text, needle("cd")));
  EXPECT_TRUE(bytes_contain(text, needle("ca")));
  EXPECT_FALSE(bytes_contain(text, {}));
  EXPECT_TRUE(starts_with(text, "abc"));
  EXPECT_FALSE(starts_with(std::span(text).first(2), "abc"));
}

}  // namespace
}  // namespace zephrin::format
