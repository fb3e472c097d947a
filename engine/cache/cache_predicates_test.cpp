/*
 * Checks the sample comparison and the partition walk on small lists built in memory. Each changed
 * list starts again from a copy of the first, so one difference is tested at a time.
 */
#include "engine/cache/cache_predicates.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

TEST(CachePredicates, SampleListsCompareInOrder) {
  const std::vector<Sample> a = {{0, 512, testing::digest_of(1)},
                                 {4096, 512, testing::digest_of(2)}};
  std::vector<Sample> b = a;
  EXPECT_TRUE(sample_lists_equal(a, b));
  std::swap(b[0], b[1]);
  EXPECT_FALSE(sample_lists_equal(a, b));
  b = a;
  // One bit in the last byte of the last digest must be enough to tell the lists apart.
  b[1].digest[31] ^= 1;
  EXPECT_FALSE(sample_lists_equal(a, b));
  b = a;
  // The remaining sample still matches, so only the length differs.
  b.pop_back();
  EXPECT_FALSE(sample_lists_equal(a, b));
}

TEST(CachePredicates, PrimaryPartitionWalkSkipsContainers) {
  using zephrin::volume::PartitionEntry;
  using zephrin::volume::PartitionType;
  auto mbr = [](std::uint8_t t, std::uint32_t index) {
    PartitionEntry e;
    e.partition_type = PartitionType::mbr(t);
    e.index = index;
    return e;
  };
  // Four skipped types stand together, so one call must pass them all to reach index 6.
  const std::vector<PartitionEntry> listing = {mbr(0x07, 1), mbr(0x0F, 2), mbr(0x05, 3),
                                               mbr(0x85, 4), mbr(0xEE, 5), mbr(0x0B, 6)};
  std::size_t pos = 0;
  std::vector<std::uint32_t> given;
  while (const auto* e = next_primary_partition(listing, pos)) given.push_back(e->index);
  EXPECT_EQ(given, (std::vector<std::uint32_t>{1, 6}));
  // A finished walk keeps returning null.
  EXPECT_EQ(next_primary_partition(listing, pos), nullptr);

  PartitionEntry gpt;
  gpt.partition_type = PartitionType::gpt(kld::base::Uuid{});
  // Two equal entries are both given, since the walk goes by position.
  const std::vector<PartitionEntry> gpts = {gpt, gpt};
  pos = 0;
  EXPECT_NE(next_primary_partition(gpts, pos), nullptr);
  EXPECT_NE(next_primary_partition(gpts, pos), nullptr);
  EXPECT_EQ(next_primary_partition(gpts, pos), nullptr);
}

}  // namespace
}  // namespace kld::engine
