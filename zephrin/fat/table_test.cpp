// FAT entries at every width and at the cluster-count boundaries, chains and
// their errors, cluster offsets and extents, free runs and allocation counts.
#include "zephrin/fat/table.h"

#include <gtest/gtest.h>

#include "zephrin/fat/fat_test_support.h"

namespace zephrin::fat {
namespace {

using namespace testing;
using Kind = FatEntry::Kind;

// Takes the bytes as given, so a test can pass a table shorter than its cluster count needs and
// reach the entries that are not loaded.
FatTable table_of(FatType type, std::uint32_t clusters, std::vector<std::uint8_t> bytes) {
  FatTable t;
  t.fat_type = type;
  t.cluster_count = clusters;
  t.bytes = std::move(bytes);
  return t;
}

FatTable fat32_table(std::uint32_t clusters,
                     std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  // Two entries more than clusters, because numbers 0 and 1 have entries too. Clusters not listed
  // stay 0 and so read as free.
  std::vector<std::uint8_t> b(4 * (std::size_t{clusters} + 2), 0);
  for (auto [c, v] : entries) kld::base::put_le<std::uint32_t>(b, 4 * c, v);
  return table_of(FatType::Fat32, clusters, std::move(b));
}

TEST(FatEntries, Fat12PackedNibbles) {
  // Clusters 2 and 3 share bytes 3-5: 0x345 and 0x012 packed as 45 23 01.
  FatTable t = table_of(FatType::Fat12, 100, {0xF8, 0xFF, 0xFF, 0x45, 0x23, 0x01});
  // Bytes 45 23 read as 0x2345, whose low 12 bits are 0x345; bytes 23 01 read as 0x0123, which
  // shifted right by four is 0x012.
  EXPECT_EQ(raw_fat_entry(t, 2), 0x345u);
  EXPECT_EQ(raw_fat_entry(t, 3), 0x012u);
  EXPECT_EQ(read_fat_entry(t, 3), (FatEntry{Kind::Next, 0x12}));
  EXPECT_EQ(raw_fat_entry(t, 4), std::nullopt);  // needs bytes 6 and 7
  EXPECT_EQ(read_fat_entry(t, 4).kind, Kind::Reserved);
  // Six bytes hold the entries of clusters 0 to 3, so the count includes the two numbers without
  // data.
  EXPECT_EQ(fat_entries_loaded(t), 4u);
}

// Each row stores one value as the entry of cluster 2, at byte 3, 4 or 8 depending on the width,
// and expects its classification. 0xF0000005 must read as a link to 5, which shows that the top
// four bits of a FAT32 entry are ignored.
TEST(FatEntries, MarkersPerWidth) {
  struct Row {
    FatType type;
    std::uint32_t value;
    FatEntry entry;
  };
  const std::vector<Row> rows = {
      {FatType::Fat12, 0x000, {Kind::Free, 0}},
      {FatType::Fat12, 0x001, {Kind::Reserved, 0}},
      {FatType::Fat12, 0xFF7, {Kind::Bad, 0}},
      {FatType::Fat12, 0xFF8, {Kind::EndOfChain, 0}},
      {FatType::Fat12, 0xFFF, {Kind::EndOfChain, 0}},
      {FatType::Fat12, 0x005, {Kind::Next, 5}},
      {FatType::Fat16, 0xFFF7, {Kind::Bad, 0}},
      {FatType::Fat16, 0xFFF8, {Kind::EndOfChain, 0}},
      {FatType::Fat16, 0xFFFF, {Kind::EndOfChain, 0}},
      {FatType::Fat16, 0x0001, {Kind::Reserved, 0}},
      {FatType::Fat16, 0xFFF6, {Kind::Reserved, 0}},  // past the cluster count
      {FatType::Fat32, 0xF0000005, {Kind::Next, 5}},
      {FatType::Fat32, 0x0FFFFFF7, {Kind::Bad, 0}},
      {FatType::Fat32, 0xFFFFFFF8, {Kind::EndOfChain, 0}},
      {FatType::Fat32, 0x0FFFFFF0, {Kind::Reserved, 0}},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> b(64, 0);
    if (r.type == FatType::Fat12) {
      b[3] = static_cast<std::uint8_t>(r.value);
      // Cluster 2 is even, so its top four bits go into the low half of byte 4; the high half
      // belongs to cluster 3.
      b[4] = static_cast<std::uint8_t>((r.value >> 8) & 0x0F);
    } else if (r.type == FatType::Fat16) {
      kld::base::put_le<std::uint16_t>(b, 4, static_cast<std::uint16_t>(r.value));
    } else {
      kld::base::put_le<std::uint32_t>(b, 8, r.value);
    }
    // With 1000 clusters the highest valid link is 1001, so 0xFFF6 and 0x0FFFFFF0 are reserved
    // although they lie below the bad markers.
    EXPECT_EQ(read_fat_entry(table_of(r.type, 1000, b), 2), r.entry)
        << static_cast<int>(r.type) << " " << std::hex << r.value;
  }
}

TEST(FatEntries, ClusterCountBoundaries) {
  // At each boundary the last cluster's number is a valid next cluster, one
  // more is not; the volume's own FAT decodes at the width its count gives.
  struct Row {
    std::uint32_t clusters;
    bool fat32_layout;
    FatType type;
  };
  // The counts sit on both sides of each change of width: 4084 is still FAT12 and 4085 is FAT16,
  // 65524 is still FAT16 and 65525 is FAT32.
  for (const Row& r : {Row{4084, false, FatType::Fat12}, Row{4085, false, FatType::Fat16},
                       Row{65524, false, FatType::Fat16}, Row{65525, true, FatType::Fat32}}) {
    TestVolume v(layout_with_clusters(r.clusters, r.fat32_layout));
    // For 4084 clusters, entry 2 links to 4085, the last cluster, and entry 3 to 4086. That is
    // 0xFF6, one below the FAT12 bad marker, so only the range check can reject it.
    v.set_fat(2, r.clusters + 1);
    v.set_fat(3, r.clusters + 2);
    v.set_fat(r.clusters + 1, v.end_of_chain());
    auto vol = v.volume();
    ASSERT_EQ(vol->table.fat_type, r.type);
    EXPECT_EQ(read_fat_entry(vol->table, 2), (FatEntry{Kind::Next, r.clusters + 1})) << r.clusters;
    EXPECT_EQ(read_fat_entry(vol->table, 3).kind, Kind::Reserved) << r.clusters;
    EXPECT_EQ(fat_cluster_chain(vol->table, 2)->size(), 2u) << r.clusters;
    // A first cluster out of range fails before any entry is read, so the message names the start
    // itself.
    EXPECT_EQ(fat_cluster_chain(vol->table, r.clusters + 2).error().message(),
              fmt::format("invalid cluster chain: cluster {} outside the volume", r.clusters + 2));
  }
}

// A bad link is reported against the cluster that holds it, not its target: 5 -> 1000 blames
// cluster 5. Only a first cluster out of range is named as being outside the volume.
TEST(FatChains, ErrorsNameTheClusterWhoseEntryWasRead) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    std::uint32_t first;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"loop", {{5, 6}, {6, 5}}, 5, "chain loops at cluster 5"},
      {"long loop", {{5, 6}, {6, 7}, {7, 8}}, 5, ""},
      {"free", {{5, 0}}, 5, "cluster 5 is free inside a chain"},
      {"free later", {{5, 6}, {6, 0}}, 5, "cluster 6 is free inside a chain"},
      {"bad", {{5, 0x0FFFFFF7}}, 5, "cluster 5 is marked bad"},
      {"reserved 1", {{5, 1}}, 5, "cluster 5 has a reserved entry"},
      {"next outside", {{5, 1000}}, 5, "cluster 5 has a reserved entry"},
      {"first 0", {}, 0, "cluster 0 outside the volume"},
      {"first 1", {}, 1, "cluster 1 outside the volume"},
      {"first past the count", {}, 102, "cluster 102 outside the volume"},
  };
  for (const Row& r : rows) {
    // Entries 0 to 101 for 100 clusters, so the whole table is loaded and 102 is the first number
    // past the count.
    std::vector<std::uint8_t> b(4 * 102, 0);
    for (auto [c, v] : r.entries) kld::base::put_le<std::uint32_t>(b, 4 * c, v);
    // The row only selects this branch: its own entries are overwritten and its empty error text
    // is not compared. The loop has 56 clusters, more than the 32 searched in the list, and the
    // repeated cluster 5 is found because the list was copied into the bitmap.
    if (std::string_view(r.what) == "long loop") {
      // 5 -> ... -> 60 -> 5: past the short-chain search, into the bitmap.
      for (std::uint32_t c = 5; c < 60; ++c) kld::base::put_le<std::uint32_t>(b, 4 * c, c + 1);
      kld::base::put_le<std::uint32_t>(b, 4 * 60, 5);
      EXPECT_EQ(fat_cluster_chain(table_of(FatType::Fat32, 100, b), 5).error().message(),
                "invalid cluster chain: chain loops at cluster 5");
      continue;
    }
    auto chain = fat_cluster_chain(table_of(FatType::Fat32, 100, b), r.first);
    ASSERT_FALSE(chain) << r.what;
    EXPECT_EQ(chain.error().message(), std::string("invalid cluster chain: ") + r.error) << r.what;
  }
  // An entry past the loaded bytes reads as reserved.
  auto t = table_of(FatType::Fat32, 100, std::vector<std::uint8_t>(4 * 6, 0));
  // Only entries 0 to 5 are loaded. Cluster 7 is within the count of 100, so the link from 5 is
  // accepted and the walk fails one step later, at the entry of 7.
  kld::base::put_le<std::uint32_t>(t.bytes, 4 * 5, 7);
  EXPECT_EQ(fat_cluster_chain(t, 5).error().message(),
            "invalid cluster chain: cluster 7 has a reserved entry");
  auto ok = fat32_table(100, {{5, 9}, {9, 6}, {6, 0x0FFFFFFF}});
  // The result follows the links, not the cluster numbers.
  EXPECT_EQ(*fat_cluster_chain(ok, 5), (std::vector<std::uint32_t>{5, 9, 6}));
}

TEST(FatChains, LengthLimit) {
  // 0x4000000 clusters is the longest chain; one more is refused.
  const std::uint32_t clusters = 0x4000001;
  // This table is 12 bytes larger than MAX_FAT_BYTES, so it is built directly; load_fat_table
  // would refuse a FAT of that size.
  std::vector<std::uint8_t> b(4 * (std::size_t{clusters} + 2), 0);
  for (std::uint32_t c = 2; c < clusters + 1; ++c)
    kld::base::put_le<std::uint32_t>(b, 4ull * c, c + 1);
  kld::base::put_le<std::uint32_t>(b, 4ull * (clusters + 1), 0x0FFFFFFF);
  FatTable t = table_of(FatType::Fat32, clusters, std::move(b));
  // All clusters form one chain from 2 to 0x4000002. Starting at 2 it has 0x4000001 clusters, one
  // too many; starting at 3 it has exactly the limit.
  EXPECT_EQ(fat_cluster_chain(t, 2).error().message(), "invalid cluster chain: chain too long");
  auto longest = fat_cluster_chain(t, 3);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), MAX_CHAIN_CLUSTERS);
}

TEST(FatClusters, OffsetsAndExtents) {
  TestVolume v = fat16_volume(5000, 8);  // 4,096-byte clusters
  auto vol = v.volume();
  const std::uint64_t d = v.data_offset();
  EXPECT_EQ(*fat_cluster_offset(*vol, 2), d);
  EXPECT_EQ(*fat_cluster_offset(*vol, 10), d + 8 * 4096);
  EXPECT_EQ(fat_cluster_offset(*vol, 1).error().message(),
            "invalid cluster chain: cluster 1 is outside the volume");
  // 5000 clusters are numbered 2 to 5001, so 5002 is the first number past the end.
  EXPECT_EQ(fat_cluster_offset(*vol, 5002).error().message(),
            "invalid cluster chain: cluster 5002 is outside the volume");

  // Clusters 10 and 11 touch and merge into 8192 bytes. The remaining 10000 - 8192 = 1808 come
  // from cluster 13, which lies 11 clusters into the data area.
  auto e = fat_extents_from_clusters(*vol, std::vector<std::uint32_t>{10, 11, 13}, 10000);
  EXPECT_EQ(*e, (std::vector<Extent>{{d + 8 * 4096, 8192}, {d + 11 * 4096, 1808}}));
  // Clusters past the length are ignored, a short list is returned short.
  EXPECT_EQ(fat_extents_from_clusters(*vol, std::vector<std::uint32_t>{10, 3000}, 100)->size(), 1u);
  EXPECT_EQ(*fat_extents_from_clusters(*vol, std::vector<std::uint32_t>{10}, 10000),
            (std::vector<Extent>{{d + 8 * 4096, 4096}}));
  // Cluster 10 covers 4096 bytes and 5904 are still wanted, so the invalid cluster 0 is reached
  // and fails the call.
  EXPECT_EQ(
      fat_extents_from_clusters(*vol, std::vector<std::uint32_t>{10, 0}, 10000).error().kind(),
      FatError::Kind::InvalidChain);

  FatBootSector far = vol->boot;
  // The offset of cluster 3 is 4096 bytes past the data area, more than the 100 left before the
  // 64-bit limit.
  far.data_offset = UINT64_MAX - 100;
  EXPECT_EQ(fat_cluster_offset(far, 3).error().kind(), FatError::Kind::IntegerOverflow);
  EXPECT_EQ(count_cluster_runs(std::vector<std::uint32_t>{100, 101, 103, 104, 200}), 3u);
  EXPECT_EQ(count_cluster_runs(std::vector<std::uint32_t>{}), 0u);
}

TEST(FatClusters, FreeRunsAndAllocation) {
  TestVolume v = fat16_volume(5000, 8);
  // Allocated: 2..4, 7, and 4,990..5,001 (the end); a bad cluster at 9.
  v.chain({2, 3, 4});
  v.chain({7});
  v.set_fat(9, 0xFFF7);
  for (std::uint32_t c = 4990; c <= 5001; ++c) v.set_fat(c, 0xFFFF);
  auto vol = v.volume();
  const std::uint64_t d = v.data_offset(), cs = 4096;
  // Clusters 5 and 6 are indexes 3 and 4, and cluster 8 is index 6. The bad cluster 9 ends that
  // run, and the last one covers clusters 10 to 4989.
  EXPECT_EQ(
      fat_free_extents(*vol),
      (std::vector<Extent>{{d + 3 * cs, 2 * cs}, {d + 6 * cs, cs}, {d + 8 * cs, (4988 - 8) * cs}}));

  using zephrin::fs::ClusterUsage;
  EXPECT_EQ(fat_cluster_allocation(*vol, d, 0), (ClusterUsage{0, 0, 0}));
  // Clusters 2 to 11: 2, 3, 4, 7 and the bad 9 count as allocated, the other five as free.
  EXPECT_EQ(fat_cluster_allocation(*vol, d, 10 * cs), (ClusterUsage{5, 5, 0}));
  // Two bytes across the border of clusters 2 and 3 count both clusters.
  EXPECT_EQ(fat_cluster_allocation(*vol, d + cs - 1, 2), (ClusterUsage{0, 2, 0}));
  // Starting one byte before the data area: every cluster is unknown.
  EXPECT_EQ(fat_cluster_allocation(*vol, d - 1, 3 * cs), (ClusterUsage{0, 0, 3}));
  // Past the last cluster: unknown.
  EXPECT_EQ(fat_cluster_allocation(*vol, d + 4999 * cs, 3 * cs), (ClusterUsage{0, 1, 2}));
  // The last covered byte is UINT64_MAX - 1. Its cluster index plus one is the number of clusters
  // touched, and the 5,000 real ones are taken off.
  EXPECT_EQ(fat_cluster_allocation(*vol, d, UINT64_MAX).unmapped,
            (UINT64_MAX - 1 - d) / cs + 1 - 5000);

  // A FAT cut short: clusters past its end count allocated and are never free.
  TestVolume c = fat16_volume(5000, 8);
  // The 100 bytes left hold 50 FAT16 entries; without entries 0 and 1 that is 48 clusters. Both
  // volumes are built with the same arguments, so d is used for this one too.
  c.source()->set_length(c.fat_offset() + 100);
  auto cut = c.open();
  ASSERT_TRUE(cut);
  EXPECT_EQ(fat_cluster_allocation(**cut, d, 100 * cs), (ClusterUsage{48, 52, 0}));
  EXPECT_EQ(fat_free_extents(**cut), (std::vector<Extent>{{d, 48 * cs}}));
}

}  // namespace
}  // namespace zephrin::fat
