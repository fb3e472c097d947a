// Directory slots (short names, long names and their checksum rules, times),
// directory reads, the tree walk and finding a deleted entry again.
#include "zephrin/fat/directory.h"

#include <gtest/gtest.h>

#include "zephrin/fat/fat_test_support.h"
#include "zephrin/fat/walk.h"

namespace zephrin::fat {
namespace {

using namespace testing;
using Slots = std::vector<std::array<std::uint8_t, 32>>;

std::vector<std::uint8_t> flat(const Slots& slots) {
  std::vector<std::uint8_t> out;
  for (const auto& s : slots) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::vector<FatDirEntry> parse(const Slots& slots, std::uint64_t base = 0) {
  return parse_fat_dir_entries(flat(slots), base);
}

TEST(FatSlots, ShortNames) {
  struct Row {
    std::string name11;
    std::string shown;
  };
  for (const Row& r : {Row{"\xE5OOBAR  TXT", "?OOBAR.TXT"}, Row{"\x05OOBAR  TXT", "?OOBAR.TXT"},
                       Row{"README  TXT", "README.TXT"}, Row{"NOEXT      ", "NOEXT"},
                       Row{"A B     C  ", "A B.C"}, Row{"X\x01Y\x7F    TXT", "X?Y?.TXT"},
                       Row{"        TXT", ".TXT"}, Row{"ZA\xC9     TX ", "ZA?.TX"}}) {
    auto e = parse({short_slot(r.name11, 0x20, 0, 0)});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].short_name, r.shown) << r.shown;
    EXPECT_EQ(e[0].deleted, r.name11[0] == '\xE5');
  }
}

TEST(FatSlots, LongNameChecksum) {
  // mtools wrote "Hello World.txt" with the 8.3 name HELLOW~1TXT and the
  // checksum 0x1B in its long-name slots.
  const auto n = bytes_of("HELLOW~1TXT");
  EXPECT_EQ(lfn_checksum(std::span<const std::uint8_t, 11>(n.data(), 11)), 0x1B);
}

TEST(FatSlots, LongNameRules) {
  const auto live = named_slots(u"Quarterly figures.xlsx", "QUARTE~1XLS", 0x20, 5, 100);
  struct Row {
    const char* what;
    Slots slots;
    std::optional<std::string> long_name;
    bool unverified;
  };
  auto wrong_sum = live;
  wrong_sum[0][13] ^= 1;
  auto deleted_all = live;
  mark_deleted(deleted_all);
  auto deleted_entry_only = live;
  deleted_entry_only.back()[0] = 0xE5;  // fragments live, checksum now fails
  auto deleted_entry_matching = named_slots(u"same",
                                            "\xE5"
                                            "AME    TXT",
                                            0x20, 5, 1);
  auto deleted_wrong = deleted_all;
  deleted_wrong[0][13] ^= 0x55;
  const std::vector<Row> rows = {
      {"live, matching", live, "Quarterly figures.xlsx", false},
      {"live, one fragment with another checksum", wrong_sum, std::nullopt, false},
      {"deleted with deleted fragments", deleted_all, "Quarterly figures.xlsx", true},
      {"deleted, deleted fragments, checksum off", deleted_wrong, "Quarterly figures.xlsx", true},
      {"deleted entry, live fragments, checksum off", deleted_entry_only, std::nullopt, false},
      {"deleted entry, live fragments, checksum matches", deleted_entry_matching, "same", true},
  };
  for (const Row& r : rows) {
    auto e = parse(r.slots);
    ASSERT_EQ(e.size(), 1u) << r.what;
    EXPECT_EQ(e[0].long_name, r.long_name) << r.what;
    EXPECT_EQ(e[0].long_name_unverified, r.unverified) << r.what;
  }
}

TEST(FatSlots, FragmentsJoinNearestFirstAndEndAtTheirEntry) {
  // Pieces are joined from the slot nearest the 8.3 entry outwards, whatever
  // their sequence numbers say.
  auto sfn = short_slot("ABCDEF~1TXT", 0x20, 0, 0);
  const std::uint8_t sum = lfn_checksum(std::span<const std::uint8_t, 11>(sfn.data(), 11));
  Slots s = {lfn_slot(0x41, u"second", sum), lfn_slot(0x07, u"first-", sum), sfn};
  EXPECT_EQ(parse(s)[0].long_name, "first-second");

  // A volume label consumes the slots before it; the next file has none.
  Slots label = {lfn_slot(0x41, u"stray", 0), short_slot("MYLABEL    ", 0x08, 0, 0),
                 short_slot("PLAIN   TXT", 0x20, 0, 0)};
  auto e = parse(label);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_FALSE(e[1].long_name);

  // An empty assembled name counts as absent; 0xFFFF ends a piece like 0.
  Slots empty = {lfn_slot(0x41, u"",
                          lfn_checksum(std::span<const std::uint8_t, 11>(
                              short_slot("EMPTY   TXT", 0x20, 0, 0).data(), 11))),
                 short_slot("EMPTY   TXT", 0x20, 0, 0)};
  EXPECT_FALSE(parse(empty)[0].long_name);
}

TEST(FatSlots, HostileNamesStayData) {
  // Separators, control characters and lone surrogates are kept as they
  // decode; whoever writes files later makes them safe.
  auto sfn = short_slot("EVIL    TXT", 0x20, 0, 0);
  const std::uint8_t sum = lfn_checksum(std::span<const std::uint8_t, 11>(sfn.data(), 11));
  const char16_t units[] = {u'a', u'/', u'b', u'\\', u'c', 0x01, u'.', u'.', 0xD800, u'z'};
  Slots s = {lfn_slot(0x41, std::u16string_view(units, 10), sum), sfn};
  EXPECT_EQ(parse(s)[0].long_name, "a/b\\c\x01..\xEF\xBF\xBDz");

  // More than 20 long-name slots cannot be one name: only the 20 nearest
  // the entry are kept.
  Slots many;
  for (int i = 0; i < 25; ++i) many.push_back(lfn_slot(0x01, u"abcdefghijklm", sum));
  many.push_back(sfn);
  EXPECT_EQ(parse(many)[0].long_name->size(), 20u * 13);
}

TEST(FatSlots, TimesAttributesAndOffsets) {
  auto slot = short_slot("TIMES   TXT", 0x21, 0x00050007, 1234);
  Slots s = {short_slot("FIRST   TXT", 0x20, 0, 0), slot};
  auto e = parse(s, 1000);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].entry_offset, 1032u);
  EXPECT_EQ(e[1].attributes, 0x21);
  EXPECT_EQ(e[1].first_cluster, 0x00050007u);
  EXPECT_EQ(e[1].high_word, 5);
  EXPECT_EQ(e[1].size, 1234u);
  // 2023-06-15 12:30:10 UTC; created 1.5 s later counts whole seconds.
  EXPECT_EQ(e[1].modified, 1686832210);
  EXPECT_EQ(e[1].created, 1686832211);
  EXPECT_EQ(e[1].accessed, 1686787200);

  auto bad = slot;
  kld::base::put_le<std::uint16_t>(bad, 24, (43 << 9) | (13 << 5) | 1);  // month 13
  kld::base::put_le<std::uint16_t>(bad, 18, 0);
  kld::base::put_le<std::uint16_t>(bad, 14, 24 << 11);  // hour 24
  auto b = parse({bad});
  EXPECT_FALSE(b[0].modified);
  EXPECT_FALSE(b[0].accessed);
  EXPECT_FALSE(b[0].created);

  // Parsing stops at the first slot starting with 00 and at a partial slot.
  auto bytes = flat({short_slot("ONE     TXT", 0x20, 0, 0), short_slot("", 0, 0, 0),
                     short_slot("TWO     TXT", 0x20, 0, 0)});
  bytes[32] = 0;
  EXPECT_EQ(parse_fat_dir_entries(bytes, 0).size(), 1u);
  auto partial = flat({short_slot("ONE     TXT", 0x20, 0, 0)});
  partial.resize(60, 'X');
  EXPECT_EQ(parse_fat_dir_entries(partial, 0).size(), 1u);
  auto two = flat({short_slot("ONE     TXT", 0x20, 0, 0), short_slot("TWO     TXT", 0x20, 0, 0)});
  EXPECT_EQ(parse_fat_dir_entries(two, UINT64_MAX - 10)[1].entry_offset, UINT64_MAX);
}

TEST(FatDirectories, RootRegionAndChains) {
  TestVolume v = fat16_volume(5000, 1);  // 512-byte clusters
  std::uint64_t readme = v.add_root({short_slot("README  TXT", 0x20, 0, 10)});
  v.add_root({short_slot("SUB        ", 0x10, 10, 0)});
  // SUB spans clusters 10, 11 (consecutive, one batch) and 20.
  v.chain({10, 11, 20});
  v.add_dir(10, v.dots(10, 0));
  Slots fill;
  for (int i = 0; i < 14; ++i)
    fill.push_back(short_slot(fmt::format("F{:02}     TXT", i), 0x20, 0, 0));
  v.add_dir(10, fill);
  std::uint64_t in11 = v.add_dir(11, {short_slot("IN11    TXT", 0x20, 0, 0)});
  for (int i = 1; i < 16; ++i)
    v.add_dir(11, {short_slot(fmt::format("G{:02}     TXT", i), 0x20, 0, 0)});
  std::uint64_t in20 = v.add_dir(20, {short_slot("IN20    TXT", 0x20, 0, 0)});
  auto vol = v.volume();

  auto root = read_fat_root_dir(*vol);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].entry_offset, readme);

  auto sub = read_fat_directory(*vol, 10, false);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 2u + 14 + 16 + 1);
  EXPECT_EQ((*sub)[16].short_name, "IN11.TXT");
  EXPECT_EQ((*sub)[16].entry_offset, in11);
  EXPECT_EQ(sub->back().entry_offset, in20);
  // Single-cluster and broken-chain reads take the first cluster alone.
  EXPECT_EQ(read_fat_directory(*vol, 10, true)->size(), 16u);
  v.set_fat(20, 10);  // loop
  EXPECT_EQ(read_fat_directory(*v.volume(), 10, false)->size(), 16u);
  EXPECT_EQ(read_fat_directory(*vol, 1, true).error().message(),
            "invalid cluster chain: cluster 1 is outside the volume");
}

TEST(FatDirectories, ReadsStopAtTheEndSlotAndRetryOneCluster) {
  TestVolume v = fat16_volume(5000, 1);
  v.chain({10, 11, 12});
  v.add_dir(10, {short_slot("A       TXT", 0x20, 0, 0)});  // then 00: the end
  v.source()->fail_range(v.cluster_offset(11), 512);
  EXPECT_EQ(read_fat_directory(*v.volume(), 10, false)->size(), 1u);

  // Without the end slot the unreadable cluster is reached: the batch fails,
  // cluster 10 is read alone, then 11 alone fails the directory.
  Slots full;
  for (int i = 0; i < 15; ++i)
    full.push_back(short_slot(fmt::format("A{:02}     TXT", i), 0x20, 0, 0));
  v.add_dir(10, full);
  auto r = read_fat_directory(*v.volume(), 10, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FatError::Kind::Block);
}

// A tree: \DOCS (live, two clusters), \DOCS\DEEP, a deleted \OLD with a
// deleted file and a live-looking file, and a volume label.
struct Tree {
  TestVolume v = fat16_volume(5000, 1);
  std::uint64_t old_file = 0, report = 0;
  Tree() {
    v.add_root({short_slot("VOLLABEL   ", 0x08, 0, 0)});
    v.add_root(named_slots(u"Documents", "DOCUME~1   ", 0x10, 10, 0));
    auto old = named_slots(u"Old stuff", "OLDSTU~1   ", 0x10, 30, 0);
    mark_deleted(old);
    v.add_root(old);
    v.add_root({short_slot("ROOT    TXT", 0x20, 0, 0)});
    v.chain({10, 11});
    v.add_dir(10, v.dots(10, 0));
    report = v.add_dir(10, named_slots(u"Report.pdf", "REPORT  PDF", 0x20, 40, 100));
    v.add_dir(10, {short_slot("DEEP       ", 0x10, 12, 0)});
    v.chain({12});
    v.add_dir(12, v.dots(12, 10));
    v.add_dir(12, {short_slot("LEAF    TXT", 0x20, 0, 0)});
    // \OLD: one cluster read; its chain is gone.
    v.add_dir(30, v.dots(30, 0));
    auto gone = named_slots(u"Letter.doc", "LETTER  DOC", 0x20, 50, 3000);
    mark_deleted(gone);
    old_file = v.add_dir(30, gone);
    v.add_dir(30, {short_slot("KEPT    TXT", 0x20, 60, 10)});
  }
};

std::vector<std::string> paths(const FatWalk& w) {
  std::vector<std::string> out;
  for (const auto& item : w.items()) out.push_back(w.path(item));
  return out;
}

TEST(FatWalkTree, PathsOrderAndDeletedDirectories) {
  Tree t;
  auto w = walk_fat_tree(*t.v.volume());
  ASSERT_TRUE(w);
  // Each directory in slot order; subdirectories after, the last found first.
  EXPECT_EQ(paths(*w), (std::vector<std::string>{"\\Documents", "\\Old stuff", "\\ROOT.TXT",
                                                 "\\Old stuff\\Letter.doc", "\\Old stuff\\KEPT.TXT",
                                                 "\\Documents\\Report.pdf", "\\Documents\\DEEP",
                                                 "\\Documents\\DEEP\\LEAF.TXT"}));
  const auto& items = w->items();
  EXPECT_FALSE(items[1].in_deleted_directory);
  EXPECT_TRUE(items[1].entry.deleted);
  EXPECT_TRUE(items[3].in_deleted_directory);
  EXPECT_TRUE(items[4].in_deleted_directory);
  EXPECT_FALSE(items[4].entry.deleted);
  EXPECT_EQ(w->entry(3).path, "\\Old stuff\\Letter.doc");

  auto found = find_deleted_fat_entry(*t.v.volume(), t.old_file);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "\\Old stuff\\Letter.doc");
  EXPECT_EQ(found->entry.long_name, "Letter.doc");
  EXPECT_TRUE(found->in_deleted_directory);
  // Live files and deleted directories are not deleted files.
  EXPECT_EQ(find_deleted_fat_entry(*t.v.volume(), t.report).error().message(),
            fmt::format("not found: no deleted FAT entry at offset {}", t.report));
  EXPECT_FALSE(find_deleted_fat_entry(*t.v.volume(), t.v.root_offset() + 3 * 32 + 32));
}

TEST(FatWalkTree, UnreadableDirectoriesAndRoot) {
  Tree t;
  t.v.source()->fail_range(t.v.cluster_offset(12), 512);
  auto w = walk_fat_tree(*t.v.volume());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->items().size(), 7u);  // DEEP listed, its content skipped

  t.v.source()->fail_range(t.v.root_offset(), 32);
  auto bad = walk_fat_tree(*t.v.volume());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), FatError::Kind::Block);
}

TEST(FatWalkTree, DepthLimit) {
  // A chain of directories D1 .. D130, D(k) at cluster 10 + k.
  TestVolume v = fat16_volume(5000, 1);
  v.add_root({short_slot("D1         ", 0x10, 11, 0)});
  for (std::uint32_t k = 1; k <= 130; ++k) {
    v.chain({10 + k});
    v.add_dir(10 + k, {short_slot(fmt::format("D{:<10}", k + 1), 0x10, 11 + k, 0)});
  }
  auto w = walk_fat_tree(*v.volume());
  ASSERT_TRUE(w);
  // Root entries are at depth 0; directories are opened up to depth 127, so
  // entries are listed down to depth 128: D1 .. D129.
  ASSERT_EQ(w->items().size(), 129u);
  EXPECT_EQ(w->items().back().entry.short_name, "D129");
}

TEST(FatWalkTree, DirectoriesSharingATailAreBounded) {
  // 600 directory entries start at successive clusters of one 600-cluster
  // chain: each would read the rest of the chain again. The walk's budget
  // keeps the total to a small multiple of the volume's clusters.
  TestVolume v = fat16_volume(5000, 1);
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = 100; c < 700; ++c) chain.push_back(c);
  for (std::size_t i = 0; i < chain.size(); ++i)
    v.set_fat(chain[i], i + 1 < chain.size() ? chain[i + 1] : 0xFFFF);
  v.add_root({short_slot("TOP        ", 0x10, 100, 0)});
  for (std::uint32_t c = 100; c < 700; ++c) {
    Slots slots;
    for (int k = 0; k < 16; ++k)
      slots.push_back(
          short_slot(fmt::format("S{:<10}", c * 16 + k), 0x10, 100 + (c * 16 + k) % 600, 0));
    v.add_dir(c, slots);
  }
  auto w = walk_fat_tree(*v.volume());
  ASSERT_TRUE(w);
  // Without the bound: about 600 * 300 * 16 entries.
  EXPECT_LT(w->items().size(), 4u * 5000 * 16 + 2048 * 16);
}

}  // namespace
}  // namespace zephrin::fat
