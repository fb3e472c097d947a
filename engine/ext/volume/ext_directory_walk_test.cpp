// The live directory walk on volumes made by mke2fs -d and changed with
// debugfs: skips, name target states, hard links, and every reachable walk
// limit; a root with nothing in it; a name patched into slack beside its
// live twin.
#include "engine/ext/volume/ext_directory_walk.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/ext/volume/ext_test_support.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;
using testing::quoted;
using testing::run_tool;

// Reads what the walk needs in order: superblock, group descriptors, then the tree with view base
// 0. The superblock result has two layers, an outer one for read errors and an inner one that may
// be empty, hence the double test and the double dereference.
ExtResult<ExtDirectoryTraversal> walk(const zephrin::block::SharedSource& src) {
  auto sb = read_ext_superblock(*src, never_stop());
  EXPECT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  EXPECT_TRUE(groups) << groups.error().message();
  return walk_live_directories(*src, 0, **sb, *groups, never_stop());
}

ExtResult<ExtDirectoryTraversal> walk(const std::string& image) {
  return walk(open_fixture(image));
}

// The origin is part of the key because one path can have both a live row and a slack row. The
// pointer leads into t.entries, so it lasts only as long as that traversal; null means no such
// row.
const ExtDirectoryName* find(const ExtDirectoryTraversal& t, std::string_view path,
                             ExtSlotOrigin origin) {
  for (const auto& e : t.entries)
    if (e.path_display == path && e.origin == origin) return &e;
  return nullptr;
}

// Takes the first number debugfs prints for the path. A failed run gives an empty stream, so b
// stays 0, which callers must reject before turning the block into a byte offset.
std::uint64_t first_block_of(const std::string& image, const std::string& path) {
  auto out = run_tool("debugfs -R 'blocks " + path + "' " + quoted(fixture_path(image)));
  std::istringstream in(out.value_or(""));
  std::uint64_t b = 0;
  in >> b;
  return b;
}

TEST(ExtDirWalk, RootWithNothingInIt) {
  // lost+found removed, and its old name cleared from the slack behind "..".
  const std::string image = "walk-empty.img";
  const std::uint64_t root = first_block_of(image, "/");
  ASSERT_NE(root, 0u);
  // The "." and ".." records need 12 bytes each, an 8-byte header and a name padded to 4, so slack
  // starts at byte 24 of the 1024-byte block and the zeros fill the remaining 1000.
  std::vector<std::uint8_t> zeros(1024 - 24, 0);
  auto src = testing::patched(open_fixture(image), {{zeros, root * 1024 + 24}});
  auto t = walk(src);
  ASSERT_TRUE(t) << t.error().message();
  // The "." and ".." records give no rows of their own, so an empty root still counts one block
  // and one directory but has no entries.
  EXPECT_TRUE(t->entries.empty());
  EXPECT_EQ(t->blocks.size(), 1u);
  EXPECT_EQ(t->directories_walked, 1u);
  EXPECT_TRUE(t->live_tree_complete);
  // Unpatched, the removed folder's name is an old name in that slack.
  t = walk(image);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->entries.size(), 1u);
  EXPECT_EQ(t->entries[0].origin, ExtSlotOrigin::SlackRecord);
  EXPECT_EQ(t->entries[0].path_display, "/lost+found");
  EXPECT_EQ(t->entries[0].target_state, ExtNameTargetState::FreeDeletedMetadata);
}

TEST(ExtDirWalk, TreeOfNamesLinksAndSkips) {
  auto t = walk("walk-ext4.img");
  ASSERT_TRUE(t) << t.error().message();
  // Skipping a directory does not fail the walk; it only clears the completeness flag and leaves a
  // row with the reason.
  EXPECT_FALSE(t->live_tree_complete);
  ASSERT_EQ(t->skipped.size(), 2u);
  EXPECT_EQ(t->skipped[0].path_display, "/big");
  EXPECT_EQ(t->skipped[0].reason,
            "Indexed HTree directory not admitted; index/slack bytes not parsed");
  std::string chain;
  // Builds "/d01/d02" and so on down to "/d33". The depth budget is 32, so d33 is the first level
  // refused, and d32 is still read, which is how the name d33 gets listed.
  for (int i = 1; i <= 33; ++i) chain += fmt::format("/d{:02d}", i);
  EXPECT_EQ(t->skipped[1].path_display, chain);
  EXPECT_EQ(t->skipped[1].reason, "Directory depth outside audited traversal scope");
  // The skipped folders' own names are listed, their contents are not.
  EXPECT_TRUE(find(*t, "/big", ExtSlotOrigin::LiveRecord));
  EXPECT_TRUE(find(*t, chain, ExtSlotOrigin::LiveRecord));
  for (const auto& e : t->entries) {
    // The trailing slash matters: "/big" itself is a valid row, and only paths below it must be
    // absent.
    EXPECT_FALSE(e.path_display.starts_with("/big/")) << e.path_display;
    EXPECT_FALSE(e.path_display.starts_with(chain + "/")) << e.path_display;
  }
  // Two live names of one file: both seen as live references.
  const auto* a = find(*t, "/a/also-linked.txt", ExtSlotOrigin::LiveRecord);
  const auto* b = find(*t, "/names/linked.txt", ExtSlotOrigin::LiveRecord);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->inode_number, b->inode_number);
  EXPECT_TRUE(a->current_live_reference_seen && b->current_live_reference_seen);
  // Names are shown escaped, kept raw in hex.
  const auto* ctl = find(*t, "/names/%01ctl", ExtSlotOrigin::LiveRecord);
  ASSERT_TRUE(ctl);
  // The hex keeps the stored bytes 01 63 74 6c, while the display form shows the unprintable first
  // byte as %01 followed by "ctl".
  EXPECT_EQ(ctl->name_hex, "0163746c");
  EXPECT_TRUE(find(*t, "/names/ünïcødé.txt", ExtSlotOrigin::LiveRecord));
  // Old names: one whose inode a new file took, one still free.
  const auto* reused = find(*t, "/a/gone1.txt", ExtSlotOrigin::SlackRecord);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->target_state, ExtNameTargetState::AllocatedConflict);
  ASSERT_TRUE(reused->current_inode);
  EXPECT_EQ(reused->current_inode->allocation, ExtAllocationState::Allocated);
  EXPECT_EQ(reused->current_inode->current_logical_bytes, "6");  // the new file
  // The live reference belongs to the inode number, not to the old name: a live name now points at
  // the inode that gone1.txt once used.
  EXPECT_TRUE(reused->current_live_reference_seen);
  EXPECT_TRUE(reused->historical_unverified);
  // A slack record lies inside the space of another record, so its row also carries that record's
  // offset.
  ASSERT_TRUE(reused->containing_record_volume_offset);
  const auto* freed = find(*t, "/a/gone3.txt", ExtSlotOrigin::SlackRecord);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->target_state, ExtNameTargetState::FreeDeletedMetadata);
  EXPECT_FALSE(freed->current_live_reference_seen);
  EXPECT_FALSE(freed->current_name_conflict);
  // Each row is counted as either live or historical, so the two counters must add up to the row
  // count.
  EXPECT_EQ(t->live_entries + t->historical_entries, t->entries.size());
}

TEST(ExtDirWalk, OldNameBesideItsLiveTwin) {
  // A copy of the live record "top.txt" written into the slack of /a's last record.
  const std::string image = "walk-ext4.img";
  const std::uint64_t block = first_block_of(image, "/a");
  ASSERT_NE(block, 0u);
  auto bytes = file_bytes(fixture_path(image), block * 1024, 1024);
  std::size_t off = 0, last = 0;
  // Follows the little-endian record lengths at bytes 4 and 5 until they reach the block end; last
  // then holds the start of the final record, whose length takes in the unused tail.
  while (off < 1024) {
    last = off;
    off += bytes[off + 4] | (bytes[off + 5] << 8);
  }
  // The slack begins after the 8-byte header and the name rounded up to 4. A 9-byte name rounds to
  // 12, so that record really uses 20 bytes.
  const std::size_t slack = last + 8 + ((bytes[last + 6] + 3) & ~3u);
  ASSERT_LE(slack + 16, 1024u);
  // Lays out a directory record by hand: inode 24, record length 16, name length 7, type 1 for a
  // regular file. Header and name take 8 + 7 = 15 bytes, padded to 16.
  std::vector<std::uint8_t> rec(16, 0);
  kld::base::put_le<std::uint32_t>(rec, 0, 24);
  kld::base::put_le<std::uint16_t>(rec, 4, 16);
  rec[6] = 7;
  rec[7] = 1;
  std::copy_n("top.txt", 7, rec.begin() + 8);
  auto t = walk(testing::patched(open_fixture(image), {{rec, block * 1024 + slack}}));
  ASSERT_TRUE(t) << t.error().message();
  const auto* twin = find(*t, "/a/top.txt", ExtSlotOrigin::SlackRecord);
  ASSERT_TRUE(twin);
  // The same name is live in this directory, which raises the name conflict; the target state is
  // judged separately, from inode 24 being allocated today.
  EXPECT_TRUE(twin->current_name_conflict);
  EXPECT_EQ(twin->target_state, ExtNameTargetState::AllocatedConflict);
}

// Budgets for the whole walk and broken structure end it with an error and no partial tree,
// whereas the 128-block limit for one directory only skips that directory.
TEST(ExtDirWalk, LimitsAndFaults) {
  struct Case {
    const char* image;
    std::string_view error;  // empty: the walk answers, with `skip` skipped
    std::string_view skip;
  } cases[] = {
      {"walk-dirlink.img", "Invalid EXT directory: directory cycle or multiple live parents", ""},
      {"walk-links.img", "EXT directory budget reached: directory evidence rows", ""},
      {"walk-inodes.img", "EXT directory budget reached: distinct inode records", ""},
      {"walk-dirs.img", "EXT directory budget reached: directories", ""},
      {"walk-blocks.img", "EXT directory budget reached: directory blocks", ""},
      {"walk-names.img", "EXT directory budget reached: display/name bytes", ""},
      {"walk-longpath.img", "EXT directory budget reached: path length", ""},
      {"walk-bigdir.img", "", "Directory exceeds 128-block per-directory inspection scope"},
      {"fault-dirzap.img", "Invalid EXT directory: active rec_len bounds/alignment", ""},
  };
  for (const auto& c : cases) {
    auto t = walk(c.image);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.image << ": " << t.error().message();
      ASSERT_EQ(t->skipped.size(), 1u) << c.image;
      EXPECT_EQ(t->skipped[0].reason, c.skip) << c.image;
      EXPECT_FALSE(t->live_tree_complete);
    } else {
      ASSERT_FALSE(t) << c.image;
      EXPECT_EQ(t.error().message(), c.error) << c.image;
    }
  }
}

// The fixture with every read of more than one inode record inside an
// inode table failing, as a bad sector beside the records would.
class TablePagesFail final : public zephrin::block::ForwardingSource {
 public:
  TablePagesFail(zephrin::block::SharedSource inner, const ExtSuperblock& sb,
                 const ExtGroupSet& groups)
      : ForwardingSource(std::move(inner)), record_(sb.inode_size) {
    // Stores each group's inode table as a half-open byte range, converting block numbers with the
    // block size.
    for (const auto& d : groups.descriptors)
      tables_.emplace_back(d.inode_table * sb.block_size,
                           (d.inode_table + d.inode_table_blocks) * sb.block_size);
  }
  // Mutable because read_at is const; the test reads it to prove that the failing path was really
  // taken.
  mutable std::uint64_t refused = 0;
  std::string description() const override { return "table pages fail"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    // A read of exactly one record passes, so with 256-byte records a 16 KiB page is refused but a
    // single record is not. Reads that touch no table pass at any size.
    if (buf.size() > record_)
      for (const auto& [start, end] : tables_)
        if (offset < end && offset + buf.size() > start) {
          ++refused;
          return std::unexpected(zephrin::block::BlockError::unavailable());
        }
    return inner().read_at(offset, buf);
  }

 private:
  std::uint64_t record_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tables_;
};

TEST(ExtDirWalk, RecordsReadAloneWhenTheirTablePageFails) {
  auto src = open_fixture("walk-ext4.img");
  auto sb = read_ext_superblock(*src, never_stop());
  ASSERT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  ASSERT_TRUE(groups);
  auto whole = walk_live_directories(*src, 0, **sb, *groups, never_stop());
  ASSERT_TRUE(whole) << whole.error().message();
  // The superblock and groups come from the healthy source, so the refusals can affect only the
  // walk itself.
  const TablePagesFail failing(src, **sb, *groups);
  auto alone = walk_live_directories(failing, 0, **sb, *groups, never_stop());
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_GT(failing.refused, 0u);  // the pages were asked for and refused
  auto a = canonical_json([&](JsonOut& o) { write_json(o, *whole); });
  auto b = canonical_json([&](JsonOut& o) { write_json(o, *alone); });
  ASSERT_TRUE(a && b);
  // Without this, two empty trees would also compare equal and prove nothing.
  ASSERT_GT(whole->entries.size(), 0u);
  EXPECT_EQ(*a, *b);
}

TEST(ExtDirWalk, StopsWhenAsked) {
  auto src = open_fixture("walk-ext4.img");
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  ASSERT_TRUE(groups);
  // Each round uses a fresh counter, and each must end in the stop error, not in a shortened tree
  // that passes for a result.
  for (std::uint64_t fire : {1ull, 50ull, 500ull}) {
    testing::CountingStop stop{0, fire};
    auto t = walk_live_directories(*src, 0, **sb, *groups, stop.check());
    ASSERT_FALSE(t) << fire;
    EXPECT_EQ(t.error().message(), EXT_STOP_TEXT);
  }
}

TEST(ExtDirWalk, JsonBothSinks) {
  auto t = walk("walk-ext4.img");
  ASSERT_TRUE(t);
  auto text = canonical_json([&](JsonOut& o) { write_json(o, *t); });
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"live_tree_complete\":false,\"directories_walked\":"));
  // Directory records hold no inode generation, so an old name's generation has to be written as
  // null.
  EXPECT_NE(text->find("\"historical_identity\":\"Unverified\",\"historical_generation\":null"),
            std::string::npos);
  EXPECT_NE(text->find("\"origin\":\"LiveRecord\",\"inode_number\":"), std::string::npos);
  auto d = canonical_digest("", [&](JsonOut& o) { write_json(o, *t); });
  ASSERT_TRUE(d);
  // The digest sink must hash the same bytes that the text sink writes, so both have to agree on
  // key order and formatting.
  EXPECT_EQ(*d, kld::base::sha256(*text));
}

}  // namespace
}  // namespace kld::engine::ext
