// The strict owner scan: preconditions, exact chains, name and dot checks,
// budgets and cancellation.
#include "zephrin/fat/owner_scan.h"

#include <gtest/gtest.h>

#include "zephrin/fat/fat_test_support.h"

namespace zephrin::fat {
namespace {

using namespace testing;
using zephrin::fs::Extent;
using zephrin::fs::FatObject;

DirectoryOwnerScan scan(const TestVolume& v, std::uint64_t limit = 512,
                        const StopPredicate& stop = {}) {
  return scan_fat_owners(*v.volume(), limit, stop);
}

TEST(FatOwnerScan, ExactChainsBecomeOwners) {
  TestVolume v = fat16_volume(5000, 8);  // 4,096-byte clusters
  const std::uint64_t a = v.add_root({short_slot("FIVEK   BIN", 0x20, 3, 5000)});
  v.chain({3, 4});
  v.add_root({short_slot("EMPTY   TXT", 0x20, 0, 0)});
  v.add_root({short_slot("TWOPART BIN", 0x20, 10, 5000)});
  v.chain({10, 20});
  auto r = scan(v);
  EXPECT_FALSE(r.incomplete);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.examined, 4u);  // three slots and the end
  EXPECT_TRUE(r.walk_started);
  EXPECT_EQ(r.secondary_count, 0u);
  ASSERT_EQ(r.owners.size(), 2u);
  EXPECT_EQ(r.owners[0].extents, (std::vector<Extent>{{v.cluster_offset(3), 8192}}));
  EXPECT_EQ(r.owners[0].name, "FIVEK.BIN");
  EXPECT_EQ(r.owners[0].id, zephrin::fs::FileSystemObjectId(FatObject{a}));
  EXPECT_EQ(r.owners[1].extents,
            (std::vector<Extent>{{v.cluster_offset(10), 4096}, {v.cluster_offset(20), 4096}}));
}

TEST(FatOwnerScan, RefusalsAreCounted) {
  struct Row {
    const char* what;
    std::array<std::uint8_t, 32> slot;
    std::function<void(TestVolume&)> fat;
  };
  const std::vector<Row> rows = {
      {"chain shorter than the size", short_slot("SHORT   BIN", 0x20, 3, 5000),
       [](TestVolume& v) { v.chain({3}); }},
      {"chain longer than the size", short_slot("LONG    BIN", 0x20, 3, 100),
       [](TestVolume& v) {
         v.chain({3, 4});
       }},
      {"free cluster in the chain", short_slot("FREE    BIN", 0x20, 3, 100), [](TestVolume&) {}},
      {"plus in the name", short_slot("A+B     TXT", 0x20, 3, 100),
       [](TestVolume& v) { v.chain({3}); }},
      {"space first", short_slot(" AB     TXT", 0x20, 3, 100), [](TestVolume& v) { v.chain({3}); }},
      {"control byte",
       short_slot("A\x01"
                  "B     TXT",
                  0x20, 3, 100),
       [](TestVolume& v) { v.chain({3}); }},
      {"reserved attribute bits", short_slot("RES     TXT", 0x60, 3, 100),
       [](TestVolume& v) { v.chain({3}); }},
      {"directory and label", short_slot("DIRLAB     ", 0x18, 3, 0), [](TestVolume&) {}},
      {"high word on FAT16", short_slot("HIGH    TXT", 0x20, 0x10003, 100),
       [](TestVolume& v) { v.chain({3}); }},
      {"empty file with a cluster", short_slot("EMPTY   TXT", 0x20, 3, 0), [](TestVolume&) {}},
      {"directory with a size", short_slot("SIZED      ", 0x10, 3, 100), [](TestVolume&) {}},
  };
  for (const Row& r : rows) {
    TestVolume v = fat16_volume(5000, 8);
    v.add_root({r.slot});
    r.fat(v);
    auto s = scan(v);
    EXPECT_EQ(s.skipped, 1u) << r.what;
    EXPECT_TRUE(s.incomplete) << r.what;
    EXPECT_TRUE(s.owners.empty()) << r.what;
  }
  // A lower-case byte is allowed; deleted, long-name, dot and label slots
  // are passed over without a refusal.
  TestVolume v = fat16_volume(5000, 8);
  auto lower = short_slot("lower   txt", 0x20, 3, 100);
  v.chain({3});
  auto gone = short_slot("\xE5ONE    TXT", 0x20, 0, 0);
  v.add_root({lower, gone, lfn_slot(0x41, u"x", 0), short_slot("LABEL      ", 0x08, 0, 0)});
  auto s = scan(v);
  EXPECT_EQ(s.skipped, 0u);
  EXPECT_FALSE(s.incomplete);
  EXPECT_EQ(s.owners.size(), 1u);
}

TEST(FatOwnerScan, Preconditions) {
  TestVolume differ = fat16_volume(5000, 8);
  differ.add_root({short_slot("FILE    BIN", 0x20, 3, 100)});
  differ.chain({3});
  differ.set_fat(700, 5, 1u);  // second copy only
  auto r = scan(differ);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_TRUE(r.incomplete);
  EXPECT_TRUE(r.owners.empty());
  EXPECT_EQ(r.examined, 0u);

  TestVolume cut = fat16_volume(5000, 8);
  cut.source()->set_length(cut.source()->len() - 512);
  EXPECT_EQ(scan(cut).skipped, 1u);
}

TEST(FatOwnerScan, SubdirectoriesNeedTheirDotEntries) {
  TestVolume v = fat16_volume(5000, 8);
  v.add_root({short_slot("GOOD       ", 0x10, 5, 0), short_slot("BAD        ", 0x10, 6, 0)});
  v.chain({5});
  v.chain({6});
  v.add_dir(5, v.dots(5, 0));
  v.add_dir(5, {short_slot("INSIDE  BIN", 0x20, 7, 10)});
  v.chain({7});
  v.add_dir(6, v.dots(9, 0));  // "." names another cluster
  v.add_dir(6, {short_slot("HIDDEN  BIN", 0x20, 8, 10)});
  v.chain({8});
  auto r = scan(v);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_TRUE(r.incomplete);
  ASSERT_EQ(r.owners.size(), 1u);
  EXPECT_EQ(r.owners[0].name, "INSIDE.BIN");
  // Root: 2 slots + end; GOOD: 3 slots + end; BAD's slots are not examined.
  EXPECT_EQ(r.examined, 3u + 4u);
}

TEST(FatOwnerScan, Fat32RootChainAndDots) {
  TestVolume v = fat32_volume(70000);
  v.add_dir(2, {short_slot("SUB        ", 0x10, 10, 0)});
  v.chain({10});
  // Below a FAT32 root, ".." of a first-level directory points at 0.
  v.add_dir(10, v.dots(10, 0));
  v.add_dir(10, {short_slot("DEEP    BIN", 0x20, 11, 600)});
  v.chain({11, 12});
  auto r = scan(v);
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(r.owners.size(), 1u);
  EXPECT_EQ(r.owners[0].extents, (std::vector<Extent>{{v.cluster_offset(11), 1024}}));
}

TEST(FatOwnerScan, BudgetsAndCancellation) {
  TestVolume v = fat16_volume(5000, 8);
  for (std::uint32_t i = 0; i < 20; ++i) {
    v.add_root({short_slot(fmt::format("F{:02}     BIN", i), 0x20, 10 + i, 10)});
    v.chain({10 + i});
  }
  auto r = scan(v, 10);
  EXPECT_EQ(r.examined, 10u);
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(r.owners.size(), 10u);
  EXPECT_EQ(scan(v, 100000).examined, 21u);

  int calls = 0;
  auto stopped = scan(v, 512, [&] { return ++calls > 5; });
  EXPECT_TRUE(stopped.incomplete);
  EXPECT_LT(stopped.owners.size(), 20u);
  EXPECT_TRUE(scan(v, 512, [] { return true; }).owners.empty());
}

TEST(FatOwnerScan, DotEntryMatch) {
  auto dot = short_slot(".", 0x10, 0x0001000A, 0);
  EXPECT_TRUE(matches_dot_entry(dot, ".", 0x1000A));
  EXPECT_FALSE(matches_dot_entry(dot, ".", 0xA));
  EXPECT_FALSE(matches_dot_entry(dot, "..", 0x1000A));
  auto hidden = short_slot(".", 0x12, 5, 0);
  EXPECT_TRUE(matches_dot_entry(hidden, ".", 5));  // hidden is allowed
  EXPECT_FALSE(matches_dot_entry(short_slot(".", 0x18, 5, 0), ".", 5));
  EXPECT_FALSE(matches_dot_entry(short_slot(".", 0x50, 5, 0), ".", 5));
  EXPECT_FALSE(matches_dot_entry(short_slot(".", 0x10, 5, 1), ".", 5));
}

}  // namespace
}  // namespace zephrin::fat
