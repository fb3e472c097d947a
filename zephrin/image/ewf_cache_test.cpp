// The decoded-chunk cache and the decode lock.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "zephrin/image/ewf.h"
#include "zephrin/image/ewf_test_support.h"

namespace zephrin::image {
namespace {

using testing::ewf::Bytes;
using testing::ewf::E01Builder;
using testing::ewf::kPath;
using testing::ewf::ProbeSource;
using testing::ewf::read_all;
using testing::ewf::read_error;
using testing::ewf::small_image;

// ---- the decoded-chunk cache ----

TEST(EwfChunkCacheTest, FirstInFirstOutWithinItsBytes) {
  EwfChunkCache cache(100);
  const auto chunk = [](std::size_t n) { return std::make_shared<const Bytes>(n, 0); };
  auto one = chunk(40);
  cache.insert(1, one);
  cache.insert(2, chunk(40));
  EXPECT_EQ(cache.get(1), one);
  cache.insert(3, chunk(40));  // 120 bytes: the oldest goes, though it was just read
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(cache.bytes(), 80u);
  EXPECT_EQ(cache.get(1), nullptr);
  auto two = cache.get(2);
  cache.insert(2, chunk(40));  // already there: the stored chunk stays
  EXPECT_EQ(cache.get(2), two);
  EXPECT_EQ(cache.bytes(), 80u);
  // 80 + 500 = 580 exceeds 100, so chunks 2 and 3 both go, and eviction stops because one entry is
  // left.
  cache.insert(9, chunk(500));  // larger than the capacity: kept alone
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(cache.bytes(), 500u);
  // The oversized chunk is now the oldest: 510 bytes exceed 100, so it goes and 10 remain.
  cache.insert(10, chunk(10));
  EXPECT_EQ(cache.order(), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ(two->size(), 40u);  // a holder keeps an evicted chunk alive
}

E01Builder mebibyte_chunks(std::uint64_t n) {
  E01Builder b;
  Bytes data(n * 1'048'576);
  // The shift gives the number of the mebibyte, so each chunk is filled with its own index and one
  // byte tells which chunk was read.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i >> 20);
  b.set_data(std::move(data));
  b.sectors_per_chunk = 2048;
  b.compress = [](std::uint64_t) { return true; };
  b.volume().sectors(0, n).done();
  return b;
}

TEST(EwfChunkCacheTest, SixteenMebibyteBoundAndEvictionOrder) {
  E01Builder b = mebibyte_chunks(17);
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // Counts backing reads at the chunk's stored offset; a count that does not rise means the chunk
  // came from the cache.
  const auto reads = [&](std::uint64_t k) { return probe->reads_at(e.chunks()[k].offset); };
  const auto touch = [&](std::uint64_t k) {
    EXPECT_EQ(read_all(e, k * 1'048'576 + 7, 1), Bytes{static_cast<std::uint8_t>(k)});
    EXPECT_LE(e.cache().bytes(), EWF_CACHE_CAPACITY);
  };
  // Sixteen chunks of 1,048,576 bytes make exactly 16,777,216; eviction needs more than the
  // capacity, so all of them stay.
  for (std::uint64_t k = 0; k < 16; ++k) touch(k);
  EXPECT_EQ(e.cache().bytes(), EWF_CACHE_CAPACITY);
  touch(0);  // a hit: no read, and chunk 0 stays at the front
  EXPECT_EQ(reads(0), 1);
  // The seventeenth chunk goes over the bound and pushes out chunk 0, although that was the last
  // one read.
  touch(16);
  std::vector<std::uint64_t> want;
  for (std::uint64_t k = 1; k <= 16; ++k) want.push_back(k);
  EXPECT_EQ(e.cache().order(), want);
  touch(1);
  EXPECT_EQ(reads(1), 1);
  // Inserting chunk 0 again puts it at the back and evicts chunk 1, which leaves 2 to 16 followed
  // by 0.
  touch(0);  // evicted: decoded again
  EXPECT_EQ(reads(0), 2);
  EXPECT_EQ(e.cache().order().back(), 0u);
  EXPECT_EQ(e.cache().order().front(), 2u);
  // A read spanning all 17 chunks still returns them in order.
  Bytes all = read_all(e, 0, 16 * 1'048'576);
  EXPECT_EQ(all, Bytes(b.data().begin(), b.data().begin() + 16 * 1'048'576));
  EXPECT_LE(e.cache().bytes(), EWF_CACHE_CAPACITY);
}

TEST(EwfChunkCacheTest, ThreadsMissingTogetherDecodeOnce) {
  E01Builder b = small_image();
  b.compress = [](std::uint64_t) { return true; };
  b.standard();
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // Set after the open, so that only the chunk reads below are slowed.
  probe->delay_ms = 100;  // the first decoder holds the lock long enough for all to miss
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<Bytes> got(kThreads);
  {
    // The threads join when this vector leaves the inner scope, so every result is complete before
    // the checks after it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const std::uint64_t k = static_cast<std::uint64_t>(t % 2);  // chunks 0 and 1
        // Each thread writes only its own element of a vector sized beforehand, so the results
        // need no lock.
        got[t] = read_all(e, k * 32768, 32768);
      });
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::uint64_t k = static_cast<std::uint64_t>(t % 2);
    EXPECT_EQ(got[t], Bytes(b.data().begin() + k * 32768, b.data().begin() + (k + 1) * 32768));
  }
  // Four threads asked for each chunk; one backing read per chunk shows that the other three got
  // the decoded bytes without reading again.
  EXPECT_EQ(probe->reads_at(e.chunks()[0].offset), 1);
  EXPECT_EQ(probe->reads_at(e.chunks()[1].offset), 1);
}

TEST(EwfChunkCacheTest, AbnormalDecodeBreaksTheDecodeLock) {
  E01Builder b = small_image();
  b.standard();
  auto probe = std::make_shared<ProbeSource>(b.build());
  auto image = ewf_reader_open(probe, kPath);
  ASSERT_TRUE(image);
  const EwfImage& e = **image;
  // Puts chunk 0 in the cache while reads still work; the last check depends on it.
  EXPECT_EQ(read_all(e, 0, 10), Bytes(b.data().begin(), b.data().begin() + 10));
  probe->throw_reads = true;
  const std::string poisoned = "I/O error: EWF decode lock poisoned";
  // Offset 32768 is the start of chunk 1, which is not cached, so the read reaches the throwing
  // source.
  EXPECT_EQ(read_error(e, 32768, 1), poisoned);
  probe->throw_reads = false;
  // The source works again and chunk 2 was never tried, yet the read fails: the broken state
  // belongs to the image, not to one chunk.
  EXPECT_EQ(read_error(e, 2 * 32768, 1), poisoned);  // every later miss fails
  EXPECT_EQ(read_all(e, 5, 10),
            Bytes(b.data().begin() + 5, b.data().begin() + 15));  // hits still serve
}

}  // namespace
}  // namespace zephrin::image
