#include "zephrin/fs/owner_index.h"

#include <gtest/gtest.h>

#include <random>

namespace zephrin::fs {
namespace {

OwnerEntry owner(std::uint64_t record, std::vector<Extent> extents,
                 std::optional<std::string> stream = std::nullopt, std::uint16_t sequence = 1) {
  return OwnerEntry{std::move(extents), "f" + std::to_string(record),
                    NtfsObject{record, sequence, std::move(stream)}};
}

const StopPredicate never = [] { return false; };

TEST(OwnerIndexTest, BatchesMustFollowTheCursor) {
  OwnerIndex idx;
  EXPECT_TRUE(idx.add_batch(0, 10, 100, 10, {owner(3, {{0, 4096}})}));
  EXPECT_EQ(idx.cursor(), 10u);
  EXPECT_EQ(idx.shards().size(), 1u);
  // Anywhere but the cursor, or backwards, is refused and changes nothing.
  EXPECT_FALSE(idx.add_batch(11, 20, 100, 1, {}));
  EXPECT_FALSE(idx.add_batch(0, 10, 100, 1, {}));
  EXPECT_FALSE(idx.add_batch(10, 9, 100, 1, {}));
  // A different record count than the index was started for.
  EXPECT_FALSE(idx.add_batch(10, 20, 200, 1, {}));
  EXPECT_EQ(idx.cursor(), 10u);
  EXPECT_EQ(idx.work(), 10u);
  // An empty batch advances the cursor without a shard.
  EXPECT_TRUE(idx.add_batch(10, 20, 100, 5, {}));
  EXPECT_EQ(idx.cursor(), 20u);
  EXPECT_EQ(idx.shards().size(), 1u);
  EXPECT_EQ(idx.work(), 15u);
  // Past the record count.
  EXPECT_FALSE(idx.add_batch(20, 101, 100, 1, {}));
  EXPECT_TRUE(idx.add_batch(20, 100, 100, 1, {}));
  EXPECT_FALSE(idx.add_batch(100, 100, 100, 1, {}));  // start must be below the cap
  EXPECT_FALSE(idx.limited());
}

TEST(OwnerIndexTest, InvalidEntriesRefuseTheBatch) {
  struct Case {
    const char* what;
    std::vector<OwnerEntry> batch;
  };
  std::vector<Case> cases;
  cases.push_back({"fat id", {OwnerEntry{{{0, 1}}, std::nullopt, FatObject{0}}}});
  cases.push_back({"zero sequence", {owner(1, {{0, 1}}, std::nullopt, 0)}});
  cases.push_back({"no extents", {owner(1, {})}});
  cases.push_back({"same record and stream", {owner(1, {{0, 1}}), owner(1, {{10, 1}})}});
  cases.push_back({"same named stream", {owner(1, {{0, 1}}, "s"), owner(1, {{10, 1}}, "s")}});
  cases.push_back({"empty stream name equals none", {owner(1, {{0, 1}}, ""), owner(1, {{10, 1}})}});
  cases.push_back({"record below start", {owner(4, {{0, 1}})}});
  cases.push_back({"record at end", {owner(10, {{0, 1}})}});
  cases.push_back({"empty extent", {owner(5, {{0, 0}})}});
  cases.push_back({"overflowing extent", {owner(5, {{UINT64_MAX, 2}})}});
  cases.push_back({"unsorted extents", {owner(5, {{100, 1}, {0, 1}})}});
  cases.push_back({"overlapping extents", {owner(5, {{0, 10}, {5, 10}})}});
  for (auto& c : cases) {
    OwnerIndex idx;
    ASSERT_TRUE(idx.add_batch(0, 5, 100, 0, {}));
    EXPECT_FALSE(idx.add_batch(5, 10, 100, 1, std::move(c.batch))) << c.what;
    EXPECT_EQ(idx.cursor(), 5u) << c.what;
    EXPECT_EQ(idx.owner_count(), 0u) << c.what;
  }
  // Distinct streams of one record, and touching extents, are fine.
  OwnerIndex ok;
  EXPECT_TRUE(
      ok.add_batch(0, 10, 10, 0, {owner(1, {{0, 10}, {10, 5}}), owner(1, {{100, 1}}, "ads")}));
  EXPECT_EQ(ok.owner_count(), 2u);
  EXPECT_EQ(ok.range_count(), 3u);
  EXPECT_EQ(ok.name_bytes(), 2u + 2u + 3u);
}

TEST(OwnerIndexTest, QueryOwners) {
  OwnerIndex idx;
  ASSERT_TRUE(idx.add_batch(0, 50, 100, 50,
                            {owner(10, {{0, 4096}}), owner(11, {{2048, 4096}}),
                             owner(12, {{100000, 10}}), owner(13, {{8192, 4096}, {20000, 100}})}));
  ASSERT_TRUE(idx.add_batch(50, 100, 100, 50, {owner(60, {{3000, 100}})}));

  // Two live files sharing bytes with the query: shared bytes counted once.
  auto q = idx.query(100, {{1024, 4096}}, NtfsObject{99, 1, std::nullopt}, never);
  ASSERT_EQ(q.owners.size(), 3u);
  EXPECT_EQ(q.owners[0].id, (FileSystemObjectId{NtfsObject{10, 1, std::nullopt}}));
  EXPECT_EQ(q.owners[0].bytes, 4096u - 1024u);
  EXPECT_EQ(q.owners[1].bytes, 5120u - 2048u);
  EXPECT_EQ(q.owners[2].bytes, 100u);
  EXPECT_EQ(q.owners[1].name, "f11");
  EXPECT_EQ(q.matches, 3u);
  EXPECT_EQ(q.claimed_bytes, 4096u);
  EXPECT_FALSE(q.stopped);
  EXPECT_FALSE(q.index_limited);
  EXPECT_EQ(q.indexed_to, 100u);
  EXPECT_EQ(q.shard_count, 2u);
  EXPECT_EQ(q.owner_count, 5u);
  EXPECT_EQ(q.range_count, 6u);
  EXPECT_EQ(q.work, 100u);

  // The candidate's own record is never its owner, even when it covers the query exactly.
  q = idx.query(100, {{100000, 10}}, NtfsObject{12, 1, std::nullopt}, never);
  EXPECT_TRUE(q.owners.empty());
  EXPECT_EQ(q.claimed_bytes, 0u);
  // ...but the same record with another sequence is another object.
  q = idx.query(100, {{100000, 10}}, NtfsObject{12, 2, std::nullopt}, never);
  EXPECT_EQ(q.owners.size(), 1u);

  // Several query extents against one multi-extent owner.
  q = idx.query(100, {{8000, 300}, {12000, 8050}}, FatObject{0}, never);
  ASSERT_EQ(q.owners.size(), 1u);
  EXPECT_EQ(q.owners[0].bytes, 108u + 288u + 50u);

  // Overlapping or empty query extents stop at once.
  for (const std::vector<Extent>& bad :
       {std::vector<Extent>{{0, 10}, {5, 10}}, std::vector<Extent>{{0, 0}},
        std::vector<Extent>{{10, 1}, {0, 1}}, std::vector<Extent>{{UINT64_MAX, 1}}}) {
    q = idx.query(100, bad, FatObject{0}, never);
    EXPECT_TRUE(q.stopped);
    EXPECT_TRUE(q.owners.empty());
    EXPECT_EQ(q.matches, 0u);
    EXPECT_EQ(q.owner_count, 5u);
  }

  // The stop predicate is asked before the first shard.
  q = idx.query(100, {{0, 1}}, FatObject{0}, [] { return true; });
  EXPECT_TRUE(q.stopped);
  EXPECT_EQ(q.matches, 0u);
}

TEST(OwnerIndexTest, ListsTwelveOfThirteen) {
  OwnerIndex idx;
  std::vector<OwnerEntry> batch;
  for (std::uint64_t r = 0; r < 13; ++r) batch.push_back(owner(r + 24, {{r * 10, 100}}));
  ASSERT_TRUE(idx.add_batch(0, 40, 40, 0, std::move(batch)));
  auto q = idx.query(40, {{0, 1000}}, FatObject{0}, never);
  EXPECT_EQ(q.owners.size(), 12u);
  EXPECT_EQ(q.matches, 13u);
  EXPECT_EQ(q.claimed_bytes, 220u);
  EXPECT_EQ(std::get<NtfsObject>(q.owners.back().id).record, 35u);
}

TEST(OwnerIndexTest, ShardCeilingSetsLimited) {
  OwnerIndex idx;
  for (std::uint64_t i = 0; i < OWNER_INDEX_MAX_SHARDS; ++i) {
    ASSERT_TRUE(idx.add_batch(i, i + 1, 10000, 1, {owner(i, {{i * 4096, 4096}})})) << i;
  }
  EXPECT_TRUE(idx.limited());
  EXPECT_EQ(idx.shards().size(), OWNER_INDEX_MAX_SHARDS);
  EXPECT_FALSE(idx.add_batch(4096, 4097, 10000, 1, {}));
  auto q = idx.query(10000, {{0, 4096}}, FatObject{0}, never);
  EXPECT_TRUE(q.index_limited);
  EXPECT_EQ(q.matches, 1u);
  // Covering every record clears it: an index for exactly 4096 records.
  OwnerIndex full;
  for (std::uint64_t i = 0; i < OWNER_INDEX_MAX_SHARDS; ++i) {
    ASSERT_TRUE(full.add_batch(i, i + 1, 4096, 1, {owner(i, {{i * 4096, 4096}})}));
  }
  EXPECT_FALSE(full.limited());
  EXPECT_FALSE(full.query(4096, {{0, 1}}, FatObject{0}, never).index_limited);
  // Wanting more than is indexed once the shards are used up.
  EXPECT_TRUE(full.query(5000, {{0, 1}}, FatObject{0}, never).index_limited);
}

TEST(OwnerIndexTest, TotalCeilings) {
  // Ranges: one batch of 524,288 extents fits, one more range does not.
  OwnerIndex idx;
  std::vector<Extent> many;
  for (std::uint64_t i = 0; i < OWNER_INDEX_MAX_RANGES; ++i) many.push_back({i * 2, 1});
  ASSERT_TRUE(idx.add_batch(0, 1, 10, 1, {owner(0, std::move(many))}));
  EXPECT_TRUE(idx.limited());  // ranges reached while records remain
  EXPECT_FALSE(idx.add_batch(1, 2, 10, 1, {}));
  auto q = idx.query(10, {{1000, 11}}, FatObject{0}, never);
  EXPECT_EQ(q.owners.size(), 1u);
  EXPECT_EQ(q.owners[0].bytes, 6u);

  // A batch past the owner total sets limited and is refused.
  OwnerIndex owners;
  std::vector<OwnerEntry> batch;
  for (std::uint64_t r = 0; r < OWNER_INDEX_MAX_OWNERS + 1; ++r)
    batch.push_back(owner(r, {{r, 1}}));
  EXPECT_FALSE(owners.add_batch(0, OWNER_INDEX_MAX_OWNERS + 1, 1 << 20, 1, std::move(batch)));
  EXPECT_TRUE(owners.limited());
  EXPECT_EQ(owners.cursor(), 0u);
  EXPECT_FALSE(owners.add_batch(0, 1, 1 << 20, 1, {}));

  // Name bytes: 16 MiB of names and stream names in all shards.
  OwnerIndex names;
  OwnerEntry big = owner(0, {{0, 1}}, "s");
  big.name = std::string(OWNER_INDEX_MAX_NAME_BYTES, 'n');
  EXPECT_FALSE(names.add_batch(0, 1, 10, 1, {big}));  // 16 MiB + 1 with the stream name
  EXPECT_TRUE(names.limited());
  OwnerIndex names2;
  big.name = std::string(OWNER_INDEX_MAX_NAME_BYTES - 1, 'n');
  EXPECT_TRUE(names2.add_batch(0, 1, 10, 1, {big}));
  EXPECT_TRUE(names2.limited());  // reached while records remain
  OwnerIndex names3;
  EXPECT_TRUE(names3.add_batch(0, 1, 1, 1, {big}));
  EXPECT_FALSE(names3.limited());  // every record covered

  // Records: the index covers at most 1,048,576.
  OwnerIndex records;
  EXPECT_FALSE(records.add_batch(0, OWNER_INDEX_MAX_RECORDS + 1, 2'000'000, 1, {}));
  EXPECT_TRUE(records.add_batch(0, OWNER_INDEX_MAX_RECORDS, 2'000'000, 1, {}));
  EXPECT_TRUE(records.limited());
  EXPECT_TRUE(records.query(2'000'000, {{0, 1}}, FatObject{0}, never).index_limited);
}

TEST(OwnerIndexTest, QueryBudgets) {
  // 70,000 one-byte owners matched by one query: the range cap stops it.
  OwnerIndex idx;
  std::vector<OwnerEntry> batch;
  for (std::uint64_t r = 0; r < 70'000; ++r) batch.push_back(owner(r, {{r * 2, 1}}));
  ASSERT_TRUE(idx.add_batch(0, 70'000, 70'000, 1, std::move(batch)));
  auto q = idx.query(70'000, {{0, 200'000}}, FatObject{0}, never);
  EXPECT_TRUE(q.stopped);
  EXPECT_EQ(q.matches, OWNER_QUERY_MAX_RANGES);
  EXPECT_EQ(q.claimed_bytes, OWNER_QUERY_MAX_RANGES);
  EXPECT_EQ(q.owners.size(), OWNER_LIST_LIMIT);

  // The stop predicate is consulted on the first visit and every 256 after.
  int asked = 0;
  q = idx.query(70'000, {{0, 2000}}, FatObject{0}, [&] { return ++asked > 1; });
  EXPECT_TRUE(q.stopped);
  EXPECT_GE(asked, 2);
  asked = 0;
  q = idx.query(70'000, {{0, 2}}, FatObject{0}, [&] { return ++asked > 2; });
  EXPECT_FALSE(q.stopped);  // before the shard, then the first visit
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(q.matches, 1u);
}

TEST(OwnerIndexTest, MatchesANaiveScan) {
  std::mt19937_64 rng(42);
  OwnerIndex idx;
  std::vector<OwnerEntry> all;
  std::uint64_t record = 0;
  for (int shard = 0; shard < 8; ++shard) {
    std::vector<OwnerEntry> batch;
    const std::uint64_t start = record;
    for (int k = 0; k < 50; ++k, ++record) {
      std::vector<Extent> ex;
      std::uint64_t at = rng() % 100000;
      for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) {
        const std::uint64_t len = 1 + rng() % 3000;
        ex.push_back({at, len});
        at += len + rng() % 5000;
      }
      batch.push_back(owner(record, ex));
      all.push_back(batch.back());
    }
    ASSERT_TRUE(idx.add_batch(start, record, 400, 1, std::move(batch)));
  }
  for (int t = 0; t < 200; ++t) {
    std::vector<Extent> query;
    std::uint64_t at = rng() % 100000;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      const std::uint64_t len = 1 + rng() % 5000;
      query.push_back({at, len});
      at += len + rng() % 10000;
    }
    const FileSystemObjectId self = all[rng() % all.size()].id;
    std::uint64_t matches = 0;
    std::vector<std::uint8_t> claimed(200000, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expect;  // record, bytes
    for (const OwnerEntry& o : all) {
      if (o.id == self) continue;
      std::uint64_t bytes = 0;
      for (const Extent& a : o.extents) {
        for (const Extent& b : query) {
          const std::uint64_t s = std::max(a.offset, b.offset);
          const std::uint64_t e = std::min(a.offset + a.length, b.offset + b.length);
          if (e > s) {
            bytes += e - s;
            for (std::uint64_t i = s; i < e; ++i) claimed[i] = 1;
          }
        }
      }
      if (bytes) {
        ++matches;
        expect.emplace_back(std::get<NtfsObject>(o.id).record, bytes);
      }
    }
    auto q = idx.query(400, query, self, never);
    EXPECT_EQ(q.matches, matches);
    EXPECT_EQ(q.claimed_bytes,
              static_cast<std::uint64_t>(std::count(claimed.begin(), claimed.end(), 1)));
    ASSERT_EQ(q.owners.size(), std::min<std::size_t>(expect.size(), 12));
    for (std::size_t i = 0; i < q.owners.size(); ++i) {
      EXPECT_EQ(std::get<NtfsObject>(q.owners[i].id).record, expect[i].first);
      EXPECT_EQ(q.owners[i].bytes, expect[i].second);
    }
  }
}

}  // namespace
}  // namespace zephrin::fs
