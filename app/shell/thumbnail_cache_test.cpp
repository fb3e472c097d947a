// The thumbnail cache's bounds: the byte budget clamped to 64..512 MiB, the
// entry count of 4096, least recent out first; a hit refreshes only its own
// key, a candidate's eviction takes its three sizes and nothing of an id
// that merely starts alike.
#include "app/shell/thumbnail_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kld::app {
namespace {

SharedPreview picture(std::size_t data_bytes, std::string note = "") {
  auto p = std::make_shared<engine::CandidatePreview>();
  p->kind = "image";
  p->data.assign(data_bytes, 'A');
  p->note = std::move(note);
  return p;
}

TEST(ThumbnailCache, BudgetIsClampedAndChargedPerEntry) {
  constexpr std::uint64_t MiB = 1'048'576;
  const std::pair<std::uint64_t, std::uint64_t> clamps[] = {
      {0, 64 * MiB},    {10, 64 * MiB},    {64, 64 * MiB},         {100, 100 * MiB},
      {512, 512 * MiB}, {2000, 512 * MiB}, {UINT64_MAX, 512 * MiB}};
  for (auto [mb, bytes] : clamps) EXPECT_EQ(thumbnail_cache_budget(mb), bytes) << mb;
  EXPECT_EQ(thumbnail_charge(*picture(1000, "note")), 1000u + 4u + 256u);

  // 10 MiB pictures under a 10 (so 64) MiB budget: six fit, the seventh
  // pushes the oldest out.
  ThumbnailCache cache;
  for (int i = 0; i < 7; ++i) cache.store(fmt::format("c{}", i), 256, picture(10 * MiB), 10);
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_FALSE(cache.contains("c0", 256));
  EXPECT_TRUE(cache.contains("c6", 256));
  EXPECT_LE(cache.charge(), 64 * MiB);
  // The same pictures under 2000 (so 512) MiB all stay; trimming to 64 MiB
  // keeps the most recent.
  ThumbnailCache big;
  for (int i = 0; i < 7; ++i) big.store(fmt::format("c{}", i), 256, picture(10 * MiB), 2000);
  EXPECT_EQ(big.size(), 7u);
  ASSERT_TRUE(big.lookup("c0", 256));  // now the most recent
  big.trim(64);
  EXPECT_EQ(big.size(), 6u);
  EXPECT_TRUE(big.contains("c0", 256));
  EXPECT_FALSE(big.contains("c1", 256));
  // Replacing an entry takes its old charge off.
  const std::uint64_t before = big.charge();
  big.store("c0", 256, picture(1), 2000);
  EXPECT_EQ(big.charge(), before - 10 * MiB + 1);
}

TEST(ThumbnailCache, TheEntryAfter4096PushesOutTheOldest) {
  ThumbnailCache cache;
  for (int i = 0; i < 4097; ++i) cache.store(fmt::format("id{}", i), 160, picture(16), 512);
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_FALSE(cache.contains("id0", 160));
  EXPECT_TRUE(cache.contains("id1", 160));
  EXPECT_TRUE(cache.contains("id4096", 160));
  EXPECT_LT(cache.charge(), thumbnail_cache_budget(512));
}

TEST(ThumbnailCache, HitsAndEvictionsTouchOnlyTheirKeys) {
  ThumbnailCache cache;
  for (std::uint32_t px : {160u, 256u, 512u}) cache.store("a1", px, picture(px), 64);
  cache.store("a10", 160, picture(1), 64);
  // The largest size answers first.
  ASSERT_TRUE(cache.lookup_any("a1"));
  EXPECT_EQ(cache.lookup_any("a1")->data.size(), 512u);
  ASSERT_TRUE(cache.lookup("a1", 256));
  EXPECT_TRUE(cache.contains("a1", 160));
  EXPECT_TRUE(cache.contains("a1", 512));
  EXPECT_FALSE(cache.lookup("a1", 300));
  cache.evict_candidate("a1");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("a10", 160));
  EXPECT_EQ(cache.charge(), thumbnail_charge(*picture(1)));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.charge(), 0u);
  EXPECT_FALSE(cache.lookup_any("a10"));
}

}  // namespace
}  // namespace kld::app
