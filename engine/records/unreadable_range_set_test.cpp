/*
 * Exercises merging, the bounds checks, the cap on stored ranges and inserts from several threads.
 * Inserts are written as start and length while results are read back as start and end, so the
 * same pair of numbers means different things on the two sides.
 */
#include "engine/records/unreadable_range_set.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kld::engine {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(UnreadableRangeSet, MergesTouchingAndOverlappingRanges) {
  struct Case {
    const char* name;
    Ranges inserts;  // (start, length)
    Ranges expected;
  };
  // The source is 1000 bytes long in every case: 990 + 10 ends exactly at 1000 and is kept, while
  // 995 + 10 = 1005 is ignored. The last case wraps around 64 bits, so a plain sum would look
  // small and valid.
  const Case cases[] = {
      {"touching", {{0, 10}, {10, 10}}, {{0, 20}}},
      {"touching before", {{10, 10}, {0, 10}}, {{0, 20}}},
      {"disjoint", {{0, 10}, {11, 4}}, {{0, 10}, {11, 15}}},
      {"inside", {{0, 100}, {10, 5}}, {{0, 100}}},
      {"covering several", {{10, 5}, {20, 5}, {30, 5}, {5, 40}}, {{5, 45}}},
      {"bridging two", {{0, 10}, {20, 10}, {10, 10}}, {{0, 30}}},
      {"overlapping tail", {{0, 10}, {5, 20}}, {{0, 25}}},
      {"empty ignored", {{5, 0}}, {}},
      {"past the source ignored", {{995, 10}}, {}},
      {"up to the end", {{990, 10}}, {{990, 1000}}},
      {"end overflows", {{UINT64_MAX - 1, 5}}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UnreadableRangeSet set;
    for (auto [start, length] : k.inserts) set.insert(start, length, 1000);
    EXPECT_EQ(set.ranges(), k.expected);
    EXPECT_FALSE(set.overflowed());
  }
}

TEST(UnreadableRangeSet, AFullSetDropsNewDisjointRangesOnly) {
  UnreadableRangeSet set;
  const std::uint64_t len = 1'000'000;
  // One-byte ranges at 0, 4, 8 and so on leave gaps of three bytes, so none merge and the set
  // fills exactly to the cap. The last one starts at 32,767 * 4 = 131,068.
  for (std::uint64_t i = 0; i < UnreadableRangeSet::MAX_RANGES; ++i) set.insert(i * 4, 1, len);
  ASSERT_EQ(set.ranges().size(), UnreadableRangeSet::MAX_RANGES);
  EXPECT_FALSE(set.overflowed());
  set.insert(500'000, 1, len);
  EXPECT_TRUE(set.overflowed());
  EXPECT_EQ(set.ranges().size(), UnreadableRangeSet::MAX_RANGES);
  EXPECT_EQ(set.ranges().back(), (std::pair<std::uint64_t, std::uint64_t>{131'068, 131'069}));
  // A range that merges with a kept one is still stored.
  set.insert(1, 1, len);
  auto ranges = set.ranges();
  EXPECT_EQ(ranges.size(), UnreadableRangeSet::MAX_RANGES);
  EXPECT_EQ(ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
}

TEST(UnreadableRangeSet, ConcurrentInsertsEndAsOneRange) {
  UnreadableRangeSet set;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Each worker takes every fourth 512-byte block, so neighbouring blocks come from different
    // threads and the ranges can only close up through merges. At most 4000 ranges could exist at
    // once, well under the cap, so none is dropped.
    workers.emplace_back([&set, w] {
      for (std::uint64_t i = w; i < 4000; i += 4) set.insert(i * 512, 512, 4000 * 512);
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(set.ranges(), (Ranges{{0, 4000 * 512}}));
}

}  // namespace
}  // namespace kld::engine
