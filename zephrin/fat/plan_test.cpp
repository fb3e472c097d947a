// Cluster plans: chains that prove a file, the consecutive search over
// allocated clusters, and the FAT32 start-cluster inference.
#include "zephrin/fat/plan.h"

#include <gtest/gtest.h>

#include "zephrin/fat/fat_test_support.h"

namespace zephrin::fat {
namespace {

using namespace testing;

FatDirEntry file_entry(std::string name, std::uint32_t first_cluster, std::uint32_t size,
                       bool deleted) {
  FatDirEntry e;
  e.short_name = "X.BIN";
  e.long_name = std::move(name);
  e.first_cluster = first_cluster;
  e.high_word = static_cast<std::uint16_t>(first_cluster >> 16);
  e.size = size;
  e.deleted = deleted;
  e.attributes = 0x20;
  return e;
}

const std::vector<std::uint8_t> JPEG_HEAD = {0xFF, 0xD8, 0xFF, 0xE0, 0x00,
                                             0x10, 'J',  'F',  'I',  'F'};
const std::vector<std::uint8_t> PNG_HEAD = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const std::vector<std::uint8_t> NOISE = {0x13, 0x37, 0x42, 0x99, 0x01};

TEST(FatPlan, LiveChainsAndDeletedFallback) {
  TestVolume v = fat16_volume(5000, 8);
  v.chain({100, 101, 102, 300});
  // A live file uses the first clusters its size needs, even from a longer
  // chain; a deleted file with the same chain does not trust it.
  auto live = plan_fat_clusters(*v.volume(), file_entry("a.bin", 100, 10000, false));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->clusters, (std::vector<std::uint32_t>{100, 101, 102}));
  EXPECT_EQ(live->span, live->clusters);
  EXPECT_TRUE(live->chain_used);
  EXPECT_TRUE(live->complete);
  EXPECT_EQ(live->fragments, 1u);

  auto gone = plan_fat_clusters(*v.volume(), file_entry("a.bin", 100, 10000, true));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->chain_used);
  EXPECT_EQ(gone->clusters, (std::vector<std::uint32_t>{103, 104, 105}));
  EXPECT_EQ(gone->skipped, (std::vector<std::uint32_t>{100, 101, 102}));

  // A deleted file whose chain is exactly as long as its size still uses it.
  v.chain({200, 201, 202});
  auto exact = plan_fat_clusters(*v.volume(), file_entry("b.bin", 200, 10000, true));
  EXPECT_TRUE(exact->chain_used);
  // FAT16 takes only the low 16 bits of the start.
  EXPECT_EQ(
      plan_fat_clusters(*v.volume(), file_entry("b.bin", 0x30000 + 200, 10000, false))->clusters,
      (std::vector<std::uint32_t>{200, 201, 202}));
}

TEST(FatPlan, ConsecutiveSearchPassesOverAllocatedClusters) {
  TestVolume v = fat16_volume(5000, 8);
  v.chain({102});
  auto p = plan_fat_clusters(*v.volume(), file_entry("c.bin", 100, 10000, true));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->clusters, (std::vector<std::uint32_t>{100, 101, 103}));
  EXPECT_EQ(p->skipped, (std::vector<std::uint32_t>{102}));
  EXPECT_EQ(p->span, (std::vector<std::uint32_t>{100, 101, 102}));
  EXPECT_EQ(p->fragments, 2u);
  EXPECT_TRUE(p->complete);
  EXPECT_FALSE(p->chain_used);
  EXPECT_FALSE(p->inference.took_place());

  // Near the end of the volume only some clusters remain: incomplete.
  auto tail = plan_fat_clusters(*v.volume(), file_entry("d.bin", 4999, 5 * 4096, true));
  EXPECT_EQ(tail->clusters, (std::vector<std::uint32_t>{4999, 5000, 5001}));
  EXPECT_FALSE(tail->complete);
  auto extents = fat_file_extents(*v.volume(), file_entry("d.bin", 4999, 5 * 4096, true));
  EXPECT_EQ(extents->length, 3u * 4096);

  auto empty = plan_fat_clusters(*v.volume(), file_entry("e.bin", 0, 0, true));
  EXPECT_TRUE(empty->clusters.empty());
  EXPECT_TRUE(empty->chain_used && empty->complete);
  EXPECT_EQ(empty->fragments, 0u);

  EXPECT_EQ(plan_fat_clusters(*v.volume(), file_entry("f.bin", 0, 10, true)).error().message(),
            "invalid cluster chain: first cluster 0 is outside the volume");
  EXPECT_EQ(plan_fat_clusters(*v.volume(), file_entry("f.bin", 5002, 10, true)).error().message(),
            "invalid cluster chain: first cluster 5002 is outside the volume");
}

TEST(FatPlan, SearchGivesUpAfterSoManyAllocatedClusters) {
  TestVolume v = fat32_volume(70000);
  for (std::uint32_t c = 10; c < 10 + MAX_SKIPPED_CLUSTERS; ++c) v.set_fat(c, 0x0FFFFFFF);
  auto p = plan_fat_clusters(*v.volume(), file_entry("g.bin", 10, 1000, true));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->search_exhausted);
  EXPECT_TRUE(p->clusters.empty());
  EXPECT_EQ(p->skipped.size(), MAX_SKIPPED_CLUSTERS);
  EXPECT_FALSE(p->complete);
}

TEST(FatInference, ExpectedSignatureBeatsAllocatedRecordedCluster) {
  TestVolume v = fat32_volume(70000);
  v.chain({5});
  v.write_cluster(65541, JPEG_HEAD);
  FatDirEntry e = file_entry("holiday.jpg", 5, 1000, true);
  auto p = plan_fat_clusters(*v.volume(), e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->inference, (StartClusterInference{5, 65541, 1, InferenceEvidence::ExpectedType, 1}));
  EXPECT_EQ(p->clusters, (std::vector<std::uint32_t>{65541, 65542}));
  EXPECT_FALSE(p->chain_used);
}

TEST(FatInference, Scores) {
  struct Row {
    const char* what;
    const char* name;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> heads;
    std::optional<StartClusterInference> expect;
  };
  const std::vector<Row> rows = {
      {"free zero recorded, non-zero unknown elsewhere",
       "notes.qqq",
       {{65541, NOISE}},
       StartClusterInference{5, 65541, 3, InferenceEvidence::NonZero, 0}},
      {"a known signature without an expected type",
       "blob",
       {{65541, PNG_HEAD}},
       StartClusterInference{5, 65541, 3, InferenceEvidence::KnownType, 0}},
      {"expected type in the table, nothing detected", "photo.jpg", {{65541, NOISE}}, std::nullopt},
      {"another type detected than expected", "photo.jpg", {{65541, PNG_HEAD}}, std::nullopt},
      {"office names look for ZIP",
       "report.docx",
       {{65541, {'P', 'K', 0x03, 0x04, 0x14, 0x00, 0x06, 0x00}}},
       StartClusterInference{5, 65541, 3, InferenceEvidence::ExpectedType, 0}},
      {"equal scores: the later wins",
       "notes.qqq",
       {{65541, NOISE}, {131077, NOISE}},
       StartClusterInference{5, 131077, 3, InferenceEvidence::NonZero, 0}},
      {"equal scores: the recorded cluster is kept",
       "notes.qqq",
       {{5, NOISE}, {131077, NOISE}},
       std::nullopt},
      {"the recorded cluster already looks right",
       "photo.jpg",
       {{5, JPEG_HEAD}, {65541, NOISE}},
       std::nullopt},
      {"a better later candidate replaces it",
       "photo.jpg",
       {{5, NOISE}, {131077, JPEG_HEAD}},
       StartClusterInference{5, 131077, 3, InferenceEvidence::ExpectedType, 0}},
  };
  for (const Row& r : rows) {
    TestVolume v = fat32_volume(140000);
    for (const auto& [c, head] : r.heads) v.write_cluster(c, head);
    auto vol = v.volume();
    const FatDirEntry e = file_entry(r.name, 5, 1000, true);
    auto inf = infer_fat_start_cluster(*vol, e, 5, 2);
    if (r.expect)
      EXPECT_EQ(inf, *r.expect) << r.what;
    else
      EXPECT_FALSE(inf.took_place()) << r.what;
  }
}

TEST(FatInference, OnlyOnLargeFat32Deletions) {
  // Fewer than 65,536 clusters: the low word names every cluster.
  TestVolume small = fat32_volume(60000);
  small.write_cluster(5, NOISE);
  auto p = plan_fat_clusters(*small.volume(), file_entry("notes.qqq", 5, 100, true));
  EXPECT_FALSE(p->inference.took_place());
  EXPECT_EQ(p->clusters.front(), 5u);

  TestVolume big = fat32_volume(70000);
  big.write_cluster(65541, NOISE);
  // A recorded high word, or a live file, is taken as it stands.
  EXPECT_FALSE(plan_fat_clusters(*big.volume(), file_entry("notes.qqq", 0x10005, 100, true))
                   ->inference.took_place());
  EXPECT_FALSE(plan_fat_clusters(*big.volume(), file_entry("notes.qqq", 5, 100, false))
                   ->inference.took_place());
  EXPECT_TRUE(plan_fat_clusters(*big.volume(), file_entry("notes.qqq", 5, 100, true))
                  ->inference.took_place());
  // Unreadable heads and allocated clusters are no candidates.
  big.chain({65541});
  EXPECT_FALSE(
      infer_fat_start_cluster(*big.volume(), file_entry("n.qqq", 5, 100, true), 5, 1).took_place());
  TestVolume unreadable = fat32_volume(70000);
  unreadable.write_cluster(65541, NOISE);
  unreadable.source()->fail_range(unreadable.cluster_offset(65541), 1);
  auto inf = infer_fat_start_cluster(*unreadable.volume(), file_entry("n.qqq", 5, 100, true), 5, 1);
  EXPECT_FALSE(inf.took_place());
  EXPECT_FALSE(
      infer_fat_start_cluster(*big.volume(), file_entry("n.qqq", 5, 0, true), 5, 0).took_place());
}

}  // namespace
}  // namespace zephrin::fat
