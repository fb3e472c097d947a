// The owner index on claim lists built by the test: unions, the walk over
// the claims of a block range, the census counts against bitmaps, the cut of
// a historical layout into ranges and the owners it meets; the encoders.
#include "engine/ext/volume/ext_owner_index.h"

#include <gtest/gtest.h>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;

ExtSuperblock volume(std::uint32_t groups = 2) {
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.first_data_block = 1;
  sb.blocks_per_group = 64;
  sb.groups = groups;
  sb.block_count = 1 + groups * 64 - 10;  // a short last group
  return sb;
}

std::vector<ExtOwnerClaim> claims(
    std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> r) {
  std::vector<ExtOwnerClaim> out;
  std::uint32_t inode = 12;
  for (const auto& [first, end] : r) out.push_back({ExtOwnerRole::FileData, inode++, first, end});
  return out;
}

// A bitmap of 64 bits with the given bits set.
std::optional<std::vector<std::uint8_t>> bitmap(std::initializer_list<std::uint64_t> set) {
  std::vector<std::uint8_t> b(1024, 0);
  for (std::uint64_t i : set) b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return b;
}

TEST(ExtOwnerIndex, UnionIntervals) {
  auto touching = claims({{10, 20}, {20, 30}});
  auto index = build_owner_index(touching);
  ASSERT_EQ(index.union_intervals.size(), 1u);
  EXPECT_EQ(index.union_intervals[0], (BlockRange{10, 30}));
  auto apart = claims({{10, 20}, {21, 30}});
  index = build_owner_index(apart);
  EXPECT_EQ(index.union_intervals, (std::vector<BlockRange>{{10, 20}, {21, 30}}));
  auto nested = claims({{10, 50}, {12, 14}, {40, 60}});
  index = build_owner_index(nested);
  EXPECT_EQ(index.union_intervals, (std::vector<BlockRange>{{10, 60}}));
  EXPECT_EQ(index.prefix_max_end, (std::vector<std::uint64_t>{50, 50, 60}));
  EXPECT_EQ(index.claim_count, 3u);
}

TEST(ExtOwnerIndex, AddingClaims) {
  std::vector<ExtOwnerClaim> list;
  EXPECT_TRUE(add_owner_claim(list, 100, 1, 1, 99, ExtOwnerRole::FixedMetadata, std::nullopt));
  for (auto [first, length] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {50, 0}, {99, 2}, {~std::uint64_t{0}, 2}}) {
    auto r = add_owner_claim(list, 100, 1, first, length, ExtOwnerRole::FileData, 12);
    ASSERT_FALSE(r) << first << "+" << length;
    EXPECT_EQ(r.error().message(), "Invalid EXT provider: owner claim bounds");
  }
  list.resize(OWNER_CLAIMS_MAX);
  auto r = add_owner_claim(list, 100, 1, 5, 1, ExtOwnerRole::FileData, 12);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EXT provider budget reached: owner claims");
}

TEST(ExtOwnerIndex, OwnersOfABlockRange) {
  auto list = claims({{10, 50}, {12, 14}, {20, 25}, {40, 60}, {70, 80}});
  const auto index = build_owner_index(list);
  auto owners = [&](std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint32_t> inodes;
    auto walk = owners_from_block(index, first, end);
    while (const ExtOwnerClaim* c = walk.next()) inodes.push_back(*c->inode);
    return inodes;
  };
  EXPECT_EQ(owners(13, 14), (std::vector<std::uint32_t>{12, 13}));
  EXPECT_EQ(owners(30, 31), (std::vector<std::uint32_t>{12}));
  EXPECT_EQ(owners(45, 71), (std::vector<std::uint32_t>{12, 15, 16}));
  EXPECT_TRUE(owners(60, 70).empty());
  EXPECT_TRUE(owners(5, 10).empty());
}

TEST(ExtOwnerIndex, Summary) {
  const ExtSuperblock sb = volume();
  std::vector<ExtGroupDescriptor> desc(2);
  desc[0].free_blocks = 60;  // four blocks in use: bits 0 to 3
  desc[1].free_blocks = 50;
  // Group 0 has a bitmap, group 1 none.
  ExtBlockBitmaps bitmaps = {bitmap({0, 1, 2, 3}), std::nullopt};
  auto list = claims({{1, 3}, {3, 13}, {60, 70}});
  const auto index = build_owner_index(list);
  auto s = summarize_owner_index(index, sb, desc, bitmaps, 7, never_stop());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->indexed_volume_blocks, sb.block_count - 1);
  EXPECT_EQ(s->owner_claims, 3u);
  EXPECT_EQ(s->union_intervals, 2u);
  EXPECT_EQ(s->inode_pages_read, 7u);
  EXPECT_EQ(s->known_bitmap_groups, 1u);
  EXPECT_EQ(s->unknown_bitmap_groups, 1u);
  EXPECT_EQ(s->allocated_blocks, 4u);  // group 0 only
  // [1, 13) has 12 blocks, 4 of them in use; [60, 65) five free ones.
  EXPECT_EQ(s->claimed_free_blocks, 8u + 5);
  EXPECT_EQ(s->unclaimed_allocated_blocks, 0u);
  EXPECT_EQ(s->claimed_unknown_blocks, 5u);  // [65, 70) in group 1 (group 0 holds [60, 65))
  // Work units: 12 bits from bit 0 = one whole byte and four single bits, and
  // [59, 64) five single bits.
  EXPECT_EQ(s->bitmap_count_work_units, 1u + 4 + 5);
  // More claimed blocks in use than the group has: refused.
  desc[0].free_blocks = 62;
  auto bad = summarize_owner_index(index, sb, desc, bitmaps, 0, never_stop());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid EXT provider: owner union allocation count");
  // No groups: the counts of the index alone, after one stop check.
  testing::CountingStop stop;
  auto empty = summarize_owner_index(index, sb, {}, {}, 0, stop.check());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->known_bitmap_groups + empty->unknown_bitmap_groups + empty->allocated_blocks,
            0u);
  EXPECT_EQ(empty->owner_claims, 3u);
  EXPECT_EQ(stop.calls, 1u);
}

TEST(ExtOwnerIndex, HistoricalRanges) {
  const ExtSuperblock sb = volume();
  ExtBlockBitmaps bitmaps = {bitmap({20}), std::nullopt};  // bit 20 = block 21 in use
  auto list = claims({{30, 32}});
  const auto index = build_owner_index(list);
  auto ranges = [&](std::vector<HistoricalRun> runs, std::uint64_t size, bool complete) {
    return build_historical_ranges(index, sb, runs, size, bitmaps, 1'000'000, complete,
                                   never_stop());
  };
  using S = ExtHistoricalRangeState;
  // Two adjacent free blocks: one range, FreeUnverified with a complete census.
  auto r = ranges({{0, 10 * 1024, 2048}}, 2048, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<ExtHistoricalRange>{
                    {0, 10 * 1024, 1'000'000 + 10 * 1024, 2048, S::FreeUnverified}}));
  r = ranges({{0, 10 * 1024, 2048}}, 2048, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      (std::vector<ExtHistoricalRange>{{0, 10 * 1024, 1'000'000 + 10 * 1024, 2048, S::Unknown}}));
  // A block in use in the bitmap, a claimed block (free in the bitmap), a
  // group without a bitmap; a last block only partly used.
  r = ranges({{0, 20 * 1024, 2048}, {2048, 30 * 1024, 1024}, {3072, 100 * 1024, 1500}}, 4572, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<ExtHistoricalRange>{
                    {0, 20 * 1024, 1'000'000 + 20 * 1024, 1024, S::FreeUnverified},
                    {1024, 21 * 1024, 1'000'000 + 21 * 1024, 1024, S::CurrentAllocationConflict},
                    {2048, 30 * 1024, 1'000'000 + 30 * 1024, 1024, S::CurrentAllocationConflict},
                    {3072, 100 * 1024, 1'000'000 + 100 * 1024, 1500, S::Unknown},
                }));
  struct Case {
    std::vector<HistoricalRun> runs;
    std::uint64_t size;
    std::string_view reason;
  } cases[] = {
      {{{4096, 10 * 1024, 1024}}, 5120, "historical range coverage"},
      {{{0, 0, 1024}}, 1024, "historical range coverage"},
      {{{0, 10 * 1024 + 1, 1024}}, 1024, "historical range bounds"},
      {{{0, 10 * 1024, 0}}, 0, "historical range bounds"},
      {{{0, 118 * 1024, 2048}}, 2048, "historical range bounds"},
      {{{0, 10 * 1024, 1024}, {1024, 11 * 1024, 1024}}, 1024, "historical range EOF"},
  };
  for (const auto& c : cases) {
    auto e = ranges(c.runs, c.size, true);
    ASSERT_FALSE(e) << c.reason;
    EXPECT_EQ(e.error().message(), "Invalid EXT provider: " + std::string(c.reason));
  }
}

TEST(ExtOwnerIndex, RangesOfAMapping) {
  const ExtSuperblock sb = volume();
  ExtBlockBitmaps bitmaps = {bitmap({}), bitmap({})};
  const std::vector<ExtOwnerClaim> none;
  const auto index = build_owner_index(none);
  ExtInodeMapping m;
  m.logical_bytes = "2048";
  MappingRun run;
  run.logical_offset = "0";
  run.length = "2048";
  run.volume_offset = "10240";
  m.runs = {run};
  auto r = build_mapping_historical_ranges(index, sb, m, bitmaps, 0, true, never_stop());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  auto hole = m;
  hole.runs[0].kind = ExtRunKind::Hole;
  hole.runs[0].volume_offset.reset();
  EXPECT_EQ(build_mapping_historical_ranges(index, sb, hole, bitmaps, 0, true, never_stop())
                .error()
                .message(),
            "Invalid EXT provider: historical run kind");
  auto no_address = m;
  no_address.runs[0].volume_offset.reset();
  EXPECT_EQ(build_mapping_historical_ranges(index, sb, no_address, bitmaps, 0, true, never_stop())
                .error()
                .message(),
            "Invalid EXT provider: historical range address");
  auto no_size = m;
  no_size.logical_bytes.reset();
  EXPECT_EQ(build_mapping_historical_ranges(index, sb, no_size, bitmaps, 0, true, never_stop())
                .error()
                .message(),
            "Invalid EXT provider: historical size absent");
  auto bad_text = m;
  bad_text.runs[0].length = "2k";
  EXPECT_EQ(build_mapping_historical_ranges(index, sb, bad_text, bitmaps, 0, true, never_stop())
                .error()
                .message(),
            "Invalid EXT provider: internal offset");
}

TEST(ExtOwnerIndex, CurrentOwnerOverlaps) {
  std::vector<ExtOwnerClaim> list = {{ExtOwnerRole::FixedMetadata, std::nullopt, 5, 8},
                                     {ExtOwnerRole::FileData, 14, 9, 10},
                                     {ExtOwnerRole::MappingNode, 15, 20, 30}};
  const auto index = build_owner_index(list);
  // A run of blocks 6 to 9 and a half, logically at 100,000.
  const std::vector<HistoricalRun> runs = {{100'000, 6 * 1024, 3 * 1024 + 512}};
  auto r = find_current_owner_overlaps(1024, index, runs, 4096, never_stop());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].logical_offset, "100000");
  EXPECT_EQ((*r)[0].volume_offset, std::to_string(6 * 1024));
  EXPECT_EQ((*r)[0].source_offset, std::to_string(6 * 1024 + 4096));
  EXPECT_EQ((*r)[0].length, "2048");
  EXPECT_FALSE((*r)[0].current_inode);
  EXPECT_EQ((*r)[0].current_role, ExtOwnerRole::FixedMetadata);
  EXPECT_EQ((*r)[1].logical_offset, std::to_string(100'000 + 3 * 1024));
  EXPECT_EQ((*r)[1].length, "512");
  EXPECT_EQ((*r)[1].current_inode, 14u);
  const std::vector<HistoricalRun> overflow = {{0, ~std::uint64_t{0} - 10, 100}};
  auto e = find_current_owner_overlaps(1024, index, overflow, 0, never_stop());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Invalid EXT provider: historical owner range overflow");
}

TEST(ExtOwnerIndex, Encoders) {
  ExtOwnerIndexSummary s;
  s.indexed_volume_blocks = 8191;
  s.bitmap_count_work_units = 77;
  s.owner_claims = 3;
  auto text = canonical_json([&](JsonOut& o) { write_json(o, s); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"indexed_volume_blocks\":8191,\"owner_claims\":3,\"union_intervals\":0,"
            "\"inode_pages_read\":0,\"known_bitmap_groups\":0,\"unknown_bitmap_groups\":0,"
            "\"allocated_blocks\":0,\"unclaimed_allocated_blocks\":0,\"claimed_free_blocks\":0,"
            "\"claimed_unknown_blocks\":0,\"bitmap_count_work_units\":77,\"metadata_only\":true}");
  const std::vector<ExtHistoricalRange> ranges = {
      {0, 10240, 11264, 2048, ExtHistoricalRangeState::FreeUnverified},
      {2048, 30720, 31744, 1024, ExtHistoricalRangeState::CurrentAllocationConflict}};
  text = canonical_json(
      [&](JsonOut& o) { write_json(o, std::span<const ExtHistoricalRange>(ranges)); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[{\"logical_offset\":\"0\",\"volume_offset\":\"10240\",\"source_offset\":\"11264\","
            "\"length\":\"2048\",\"state\":\"FreeUnverified\"},{\"logical_offset\":\"2048\","
            "\"volume_offset\":\"30720\",\"source_offset\":\"31744\",\"length\":\"1024\",\"state\":"
            "\"CurrentAllocationConflict\"}]");
  auto d = canonical_digest(
      "", [&](JsonOut& o) { write_json(o, std::span<const ExtHistoricalRange>(ranges)); });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kld::base::sha256(*text));
  EXPECT_EQ(canonical_json([](JsonOut& o) {
              write_json(o, std::span<const ExtHistoricalRange>());
            }).value(),
            "[]");
}

}  // namespace
}  // namespace kld::engine::ext
