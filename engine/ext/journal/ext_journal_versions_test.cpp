// Historical inode, directory and name versions: the deleted-file volume
// debugfs and e2fsck made, and rings built here over the inode tables and
// free blocks of mke2fs volumes: slots, escapes, sizes, refusals, the
// generation relations, every budget's edge, the directory stage's refusals
// and rooted paths; the versions' JSON.
#include "engine/ext/journal/ext_journal_versions.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/journal/ext_journal_test_support.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using testing::RingBuilder;
using testing::RingTag;

// Last argument of RingBuilder in the smaller tests, above the sequences 50 and 51 that their
// transactions use. The budget tests number transactions up to 1511 and pass 100'000 instead.
constexpr std::uint32_t SEQ = 100;

// A volume the versions are built against, and the ring of their copies.
struct Volume {
  zephrin::block::SharedSource src;
  ExtSuperblock sb;
  ExtGroupSet groups;
  explicit Volume(const std::string& image) : src(testing::open_fixture(image)) {
    sb = **read_ext_superblock(*src, never_stop());
    groups = *read_group_descriptors(*src, sb, never_stop());
  }
  // The inode-table block that holds an inode, and the slot's offset in it.
  std::pair<std::uint64_t, std::size_t> slot_of(std::uint32_t inode) const {
    // The reverse of the numbering in table_block. With 256-byte slots in 1024-byte blocks, inode
    // 104 has index 103 and byte 26,368 of its table, which is block 25 at offset 768. Inodes 101
    // to 104 share that block, and the tests below count on it.
    const std::uint32_t g = (inode - 1) / sb.inodes_per_group;
    const std::uint64_t at = std::uint64_t{(inode - 1) % sb.inodes_per_group} * sb.inode_size;
    return {groups.descriptors[g].inode_table + at / sb.block_size, at % sb.block_size};
  }
  ExtResult<ExtJournalVersions> versions(const RingBuilder& b) const {
    const auto ring = b.ring();
    // The chain is validated as in a real inspection, and the accepted transactions are what the
    // versions are built from. A rejected one is reported as a test failure, so a badly built ring
    // does not pass as a journal with few versions.
    auto report = validate_journal_chain(ring, never_stop());
    EXPECT_TRUE(report) << report.error().message();
    for (const auto& x : report->rejected) ADD_FAILURE() << x.sequence << ": " << x.reason;
    const StopCheck stop = never_stop();
    const JournalStageInputs in{*src, sb, groups, 0, stop, 7, 0};
    return build_journal_versions(in, ring, report->transactions);
  }
};

// The defaults describe a regular file with permissions 0644, one link and generation 7, which
// check_historical_inode accepts on a volume without metadata checksums. A test changes just the
// field it is about.
struct Slot {
  std::uint16_t mode = 0x81A4;
  std::uint16_t links = 1;
  std::uint32_t size = 100;
  std::uint32_t size_high = 0;
  std::uint32_t dtime = 0;
  std::uint32_t generation = 7;
  std::uint32_t flags = 0;
  std::uint32_t i_blocks = 0;
  std::vector<std::uint32_t> pointers;  // block map words 0 to 14
};

// Writes the fields at the offsets that table_block and check_historical_inode read. No checksum
// is filled in, so on a volume with metadata checksums such a slot is refused.
std::vector<std::uint8_t> slot_bytes(const Slot& s, std::size_t size = 256) {
  std::vector<std::uint8_t> b(size, 0);
  kld::base::put_le<std::uint16_t>(b, 0, s.mode);
  kld::base::put_le<std::uint32_t>(b, 4, s.size);
  kld::base::put_le<std::uint32_t>(b, 20, s.dtime);
  kld::base::put_le<std::uint16_t>(b, 26, s.links);
  kld::base::put_le<std::uint32_t>(b, 28, s.i_blocks);
  kld::base::put_le<std::uint32_t>(b, 32, s.flags);
  for (std::size_t i = 0; i < s.pointers.size(); ++i)
    kld::base::put_le<std::uint32_t>(b, 40 + 4 * i, s.pointers[i]);
  kld::base::put_le<std::uint32_t>(b, 100, s.generation);
  kld::base::put_le<std::uint32_t>(b, 108, s.size_high);
  // A 128-byte slot has no room for this field. In a larger one, 32 is a multiple of 4 and fits,
  // so the extra size check passes.
  if (size > 128) kld::base::put_le<std::uint16_t>(b, 128, 32);
  return b;
}

Slot directory_slot(std::vector<std::uint32_t> blocks, std::uint32_t block_size = 1024) {
  Slot s;
  s.mode = 0x41ED;
  s.links = 2;
  // Size and sector count are computed before blocks is moved from below. Two 1024-byte blocks
  // give a size of 2048 and, in units of 512 bytes, an i_blocks of 4.
  s.size = static_cast<std::uint32_t>(blocks.size() * block_size);
  s.i_blocks = s.size / 512;
  s.pointers = std::move(blocks);
  return s;
}

// The table blocks holding the given slots, keyed by block.
std::map<std::uint64_t, std::vector<std::uint8_t>> tables(
    const Volume& v, const std::vector<std::pair<std::uint32_t, Slot>>& slots) {
  std::map<std::uint64_t, std::vector<std::uint8_t>> out;
  for (const auto& [inode, s] : slots) {
    const auto [block, at] = v.slot_of(inode);
    auto& b = out[block];
    // Takes effect when the block is new; for a later slot of the same block the length is already
    // right and the slots written before stay. Slots that are not given remain zero and count as
    // empty.
    b.resize(v.sb.block_size, 0);
    const auto bytes = slot_bytes(s, v.sb.inode_size);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// The type is the file type byte of an ext directory record: 1 is a regular file, 2 a directory.
struct Entry {
  std::uint32_t inode;
  std::string name;
  std::uint8_t type = 1;
};

// A linear directory block (no checksum tail): "." and ".." first in
// logical block 0, then the entries, the last one running to the end.
std::vector<std::uint8_t> directory_block(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dots, const std::vector<Entry>& entries,
    std::size_t size = 1024) {
  std::vector<Entry> all;
  if (dots) {
    all.push_back({dots->first, ".", 2});
    all.push_back({dots->second, "..", 2});
  }
  all.insert(all.end(), entries.begin(), entries.end());
  std::vector<std::uint8_t> b(size, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Entry& e = all[i];
    // A record is 8 bytes plus the name rounded up to 4, so "." and ".." take 12 each and the next
    // entry starts at 24. The last record takes what is left: "sub" alone after the dots gets 1000
    // bytes of a 1024-byte block.
    const std::size_t length =
        i + 1 == all.size() ? size - at : 8 + ((e.name.size() + 3) & ~std::size_t{3});
    kld::base::put_le<std::uint32_t>(b, at, e.inode);
    kld::base::put_le<std::uint16_t>(b, at + 4, static_cast<std::uint16_t>(length));
    b[at + 6] = static_cast<std::uint8_t>(e.name.size());
    b[at + 7] = e.type;
    std::copy(e.name.begin(), e.name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
    at += length;
  }
  // With no entries at all, one unused record (inode 0) spans the block, because the records of a
  // directory block have to fill it.
  if (all.empty()) kld::base::put_le<std::uint16_t>(b, 4, static_cast<std::uint16_t>(size));
  return b;
}

// The map hands the blocks over in ascending order of target, so the order of copies in the ring
// does not depend on the order a test added them.
std::vector<RingTag> copies_of(const std::map<std::uint64_t, std::vector<std::uint8_t>>& blocks) {
  std::vector<RingTag> out;
  for (const auto& [target, data] : blocks) out.push_back({target, data});
  return out;
}

// Declared here because InodeSlots uses it in a failure message ahead of its definition.
std::vector<std::string> issue_texts(const ExtJournalVersions& v);

// Goes through inspect_ext_journal on a real image, so reading the ring, building the versions and
// attaching them to the report are exercised together. The other volume tests call
// build_journal_versions directly.
TEST(ExtVersions, DeletedFileVolume) {
  auto src = testing::open_fixture("ring-deleted.img");
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  auto j = inspect_ext_journal(*src, **sb, *groups, 0, never_stop(), 7, 0);
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_TRUE(j->ring && j->ring->versions);
  const ExtJournalVersions& v = *j->ring->versions;
  const ExtInodeVersion* c = nullptr;
  // There is no break, so c ends up at the last version of inode 12 in the list.
  for (const auto& x : v.inode_versions)
    if (x.inode == 12) c = &x;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->generation, 0x1234u);
  EXPECT_EQ(c->kind, "Regular file");
  EXPECT_EQ(c->logical_bytes, "20000");
  EXPECT_EQ(c->links, 1);
  // The journaled slot still has its link and no deletion time, while the current slot, checked
  // further down, is free and claims deletion. Seeing both states of one inode is the point of the
  // test.
  EXPECT_EQ(c->deletion_time, 0u);
  EXPECT_EQ(c->inode_checksum, ExtChecksumState::Verified);
  // The generation in the current slot is still 0x1234, so the old version and today's slot are
  // taken as the same use of the inode number.
  EXPECT_EQ(c->generation_relation, ExtGenerationRelation::SameNonzeroGeneration);
  EXPECT_EQ(c->historical_allocation, ExtAllocationState::Unknown);
  const ExtNameVersion* name = nullptr;
  for (const auto& n : v.names)
    if (n.name_display == "c.bin") name = &n;
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->rooted_path_display, "/c.bin");
  EXPECT_EQ(name->match_status, ExtNameMatchStatus::LinkedInodeVersion);
  EXPECT_EQ(name->historical_generation, 0x1234u);
  EXPECT_EQ(name->entry_type, 1);
  ASSERT_EQ(v.directory_versions.size(), 1u);
  EXPECT_EQ(v.directory_versions[0].inode, 2u);
  EXPECT_EQ(v.directory_versions[0].parent_dotdot_inode, 2u);
  EXPECT_EQ(v.directory_versions[0].block_checksum, ExtChecksumState::Verified);
  const ExtCurrentInode* now = nullptr;
  for (const auto& x : v.current)
    if (x.inode == 12) now = &x;
  ASSERT_TRUE(now && now->metadata);
  EXPECT_EQ(now->metadata->allocation, ExtAllocationState::Free);
  EXPECT_TRUE(now->metadata->deleted_metadata_claim);
  EXPECT_TRUE(v.issues.empty());
  EXPECT_FALSE(v.history_complete);
  EXPECT_EQ(v.note, EXT_JOURNAL_VERSIONS_NOTE);
}

// Two transactions log inode-table blocks, with one special case per inode. Inode 104 appears in
// both with different generations, which gives the relations something to compare.
TEST(ExtVersions, InodeSlots) {
  Volume vol("ext4-nocsum.img");
  Slot big;
  big.size = 0;
  big.size_high = 1;
  Slot big_dir = big;
  big_dir.mode = 0x41ED;
  big_dir.links = 0;  // no directory stage for it
  Slot dead;
  // The link count keeps its default of 1, and a linked inode with a deletion time contradicts
  // itself, so this slot becomes the one issue of the test.
  dead.dtime = 1'700'000'000;
  Slot zero_generation;
  zero_generation.generation = 0;
  Slot other_generation;
  other_generation.generation = 8;
  Slot reserved;
  auto t1 = tables(vol, {{100, big},
                         {101, big_dir},
                         {102, dead},
                         {103, zero_generation},
                         {7, reserved},
                         {104, Slot{}}});
  auto t2 = tables(vol, {{104, other_generation}});
  RingBuilder b(1024, 64, JBD2_INCOMPAT_REVOKE, SEQ);
  b.transaction(50, copies_of(t1));
  b.transaction(51, copies_of(t2));
  auto v = vol.versions(b);
  ASSERT_TRUE(v) << v.error().message();
  std::map<std::pair<std::uint32_t, std::uint32_t>, const ExtInodeVersion*> by;  // (seq, inode)
  for (const auto& x : v->inode_versions) by[{x.sequence, x.inode}] = &x;
  // Indexing a missing key inserts a null pointer, so the presence of a version is tested with
  // count before ver is used to read it.
  auto ver = [&](std::uint32_t seq, std::uint32_t inode) { return by[{seq, inode}]; };
  ASSERT_TRUE(by.count(std::pair<std::uint32_t, std::uint32_t>(50, 100)) &&
              by.count(std::pair<std::uint32_t, std::uint32_t>(50, 101)));
  EXPECT_EQ(ver(50, 100)->logical_bytes, "4294967296");
  EXPECT_EQ(ver(50, 101)->logical_bytes, "0");
  EXPECT_EQ(ver(50, 101)->kind, "Directory");
  // Looked up with count directly: a call of ver for this key would itself have added the entry.
  EXPECT_FALSE(
      by.count(std::pair<std::uint32_t, std::uint32_t>(50, 7)));  // reserved: never a version
  EXPECT_FALSE(by.count(std::pair<std::uint32_t, std::uint32_t>(50, 102)));
  ASSERT_EQ(v->issues.size(), 1u) << issue_texts(*v).back();
  EXPECT_EQ(v->issues[0].inode, 102u);
  EXPECT_EQ(v->issues[0].target_fs_block, std::to_string(vol.slot_of(102).first));
  EXPECT_EQ(v->issues[0].reason,
            "Invalid EXT historical metadata: linked inode with deletion time");
  // Every slot of the copied blocks is counted, used or not: three blocks in
  // the first transaction (inodes 5-8, 97-100 and 101-104), one in the second.
  EXPECT_EQ(v->inode_table_slots_checked, 16u);
  // The zero generation of the version decides this alone, whatever the current slot holds.
  EXPECT_EQ(ver(50, 103)->generation_relation, ExtGenerationRelation::UnknownOrZero);
  EXPECT_FALSE(ver(50, 103)->other_generation_observed);
  // Inode 104 in both transactions: one version each, with its own sequence
  // and place; two nonzero generations were seen; today it is free and empty.
  ASSERT_TRUE(by.count(std::pair<std::uint32_t, std::uint32_t>(50, 104)) &&
              by.count(std::pair<std::uint32_t, std::uint32_t>(51, 104)));
  EXPECT_NE(ver(50, 104)->source_offset, ver(51, 104)->source_offset);
  EXPECT_TRUE(ver(50, 104)->other_generation_observed);
  EXPECT_TRUE(ver(51, 104)->other_generation_observed);
  // Generation 8 is not zero, but the current slot is empty and gives no nonzero generation to
  // compare with.
  EXPECT_EQ(ver(51, 104)->generation_relation, ExtGenerationRelation::UnknownOrZero);
  const auto [block, at] = vol.slot_of(104);
  EXPECT_EQ(ver(51, 104)->target_table_block, std::to_string(block));
  EXPECT_EQ(ver(51, 104)->slot_offset, at);
  // The same sum as in table_block: the start of the journal block in the volume, the ring's view
  // base of 1 MiB and the slot's offset in the block.
  EXPECT_EQ(ver(51, 104)->source_offset,
            std::to_string((testing::RING_FIRST_BLOCK + ver(51, 104)->journal_block) * 1024 +
                           (1 << 20) + at));
  EXPECT_EQ(ver(51, 104)->flags, "0x00000000");
  // Inodes 100, 101, 103 and 104 remain: 102 was refused and 7 is reserved. Inode 104 has two
  // versions but is looked up once.
  ASSERT_EQ(v->current.size(), 4u);  // one per inode with versions, ascending
  EXPECT_EQ(v->current[0].inode, 100u);
  EXPECT_EQ(v->current[3].inode, 104u);
  ASSERT_TRUE(v->current[3].metadata);
  EXPECT_EQ(v->current[3].metadata->allocation, ExtAllocationState::Free);
}

TEST(ExtVersions, EscapedCopy) {
  Volume vol("ext4-nocsum.img");
  // The slot of inode 101 opens its block: its first four bytes are the
  // magic, so the copy is logged escaped and read back with the magic.
  auto t = tables(vol, {{101, Slot{}}, {102, Slot{}}});
  auto& block = t.begin()->second;
  // This overwrites the mode of inode 101, so the slot is bound to be refused. Inode 102 in the
  // same block is left intact to show that the rest of the block is still read.
  kld::base::put_be<std::uint32_t>(block, 0, JBD2_MAGIC);
  RingBuilder b(1024, 16, JBD2_INCOMPAT_REVOKE, SEQ);
  b.transaction(50, copies_of(t));
  const auto ring = b.ring();
  auto report = validate_journal_chain(ring, never_stop());
  ASSERT_TRUE(report && report->transactions.size() == 1);
  const ExtJournalCopy& copy = report->transactions[0].copies[0];
  ASSERT_TRUE(copy.escaped);
  const JournalBlockBytes logged = unescape_journal_block(ring, copy);
  EXPECT_EQ(logged.bytes()[0], 0xC0);
  EXPECT_EQ(logged.bytes()[3], 0x98);
  EXPECT_EQ(ring.block(copy.journal_block)[0], 0);  // the ring is never changed
  auto v = vol.versions(b);
  ASSERT_TRUE(v) << v.error().message();
  // The issue proves that the magic was put back. Read straight from the ring, the slot would
  // start with zero bytes, have mode 0 and pass as empty without any issue.
  ASSERT_EQ(v->issues.size(), 1u);  // mode 0x3BC0 is no file type
  EXPECT_EQ(v->issues[0].inode, 101u);
  EXPECT_EQ(v->issues[0].reason, "Invalid EXT historical metadata: inode mode");
  ASSERT_EQ(v->inode_versions.size(), 1u);
  EXPECT_EQ(v->inode_versions[0].inode, 102u);
}

// Calls the slot check by itself, with one row per outcome, on a volume with metadata checksums
// and one without. On the plain volume a made-up slot can reach the checks that do not concern the
// checksum.
TEST(ExtVersions, HistoricalInodeChecks) {
  Volume csum("ring-deleted.img");
  Volume plain("ext4-nocsum.img");
  struct Row {
    const Volume* vol;
    std::uint32_t inode;
    std::vector<std::uint8_t> slot;
    std::string outcome;  // "empty", a kind and size, or the refusal
  };
  Slot fifo;
  fifo.mode = 0x11A4;
  Slot bad_mode;
  // The top four bits of the mode give the file type. 8 is a regular file and 1 a FIFO, while 3 is
  // not assigned.
  bad_mode.mode = 0x31A4;
  Slot root_file;
  auto odd_extra = slot_bytes(Slot{});
  // 30 is within bounds but not a multiple of 4. The next case, 132, is a multiple of 4 but
  // exceeds the 128 bytes that follow the base inode, so the two rows cover separate conditions.
  kld::base::put_le<std::uint16_t>(odd_extra, 128, 30);
  auto long_extra = slot_bytes(Slot{});
  kld::base::put_le<std::uint16_t>(long_extra, 128, 132);
  // The second row has mode 0 with a link count, a size and a generation still set, and is empty
  // all the same. The last row is a sound slot without a valid checksum, so nothing but the
  // checksum can refuse it.
  const std::vector<Row> rows = {
      {&plain, 20, std::vector<std::uint8_t>(256, 0), "empty"},
      {&plain, 20, slot_bytes(Slot{0, 1, 100, 0, 0, 7, 0, 0, {}}), "empty"},
      {&plain, 20, slot_bytes(fifo), "FIFO 100"},
      {&plain, 20, slot_bytes(bad_mode), "Invalid EXT historical metadata: inode mode"},
      {&plain, 2, slot_bytes(root_file), "Invalid EXT historical metadata: root inode type"},
      {&plain, 20, odd_extra, "Invalid EXT historical metadata: inode extra size"},
      {&plain, 20, long_extra, "Invalid EXT historical metadata: inode extra size"},
      {&plain, 20, slot_bytes(Slot{}, 128), "Regular file 100"},
      {&csum, 20, slot_bytes(Slot{}), "Invalid EXT historical metadata: historical inode CRC32C"},
  };
  for (const Row& r : rows) {
    auto got = check_historical_inode(r.vol->sb, r.inode, r.slot);
    std::string text;
    if (!got) {
      text = got.error().message();
    } else if (!*got) {
      text = "empty";
    } else {
      text = std::string((*got)->kind) + " " + std::to_string((*got)->logical_bytes);
    }
    EXPECT_EQ(text, r.outcome) << r.inode;
  }
  // A real checksummed slot passes.
  const auto [block, at] = csum.slot_of(12);
  // These bytes come from the image itself, so this is today's slot of the deleted file. It still
  // holds the size of 20,000 bytes and a valid checksum.
  const auto real =
      testing::file_bytes(testing::fixture_path("ring-deleted.img"), block * 1024 + at, 256);
  auto ok = check_historical_inode(csum.sb, 12, real);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->logical_bytes, 20000u);
  // A leading plus sign is accepted by the parser. Text that is no number gives the highest 64-bit
  // value.
  EXPECT_EQ(parse_journal_target("+123"), 123u);
  EXPECT_EQ(parse_journal_target("x"), ~std::uint64_t{0});
}

// Each limit is met exactly and then passed by one where the test does both, with the inputs kept
// below the other limits so that the message names the intended one.
TEST(ExtVersions, Budgets) {
  Volume vol("ext4-nocsum.img");
  // 512 transactions of two table blocks with four used slots each: 4,096
  // versions pass (of eight inodes); one more slot is the budget.
  auto pair = tables(vol, {{101, Slot{}},
                           {102, Slot{}},
                           {103, Slot{}},
                           {104, Slot{}},
                           {105, Slot{}},
                           {106, Slot{}},
                           {107, Slot{}},
                           {108, Slot{}}});
  for (const bool over : {false, true}) {
    RingBuilder b(1024, 2100, JBD2_INCOMPAT_REVOKE, 100'000);
    // 511 transactions with 8 versions each give 4,088, and the last one brings the total to
    // exactly 4,096.
    for (std::uint32_t i = 0; i < 511; ++i) b.transaction(1000 + i, copies_of(pair));
    auto last = pair;
    // Inode 109 opens the table block after that of 105 to 108, so merge finds a new key and adds
    // the block. A block already in last would have been left out.
    if (over) last.merge(tables(vol, {{109, Slot{}}}));
    b.transaction(1511, copies_of(last));
    auto v = vol.versions(b);
    if (!over) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->inode_versions.size(), 4096u);
      // The 4,096 versions belong to eight inodes, and the comparison with today is made per
      // inode, so it stays far below its limit of 512.
      EXPECT_EQ(v->current.size(), 8u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "EXT historical metadata budget reached: inode versions");
    }
  }
  // The same with slots that are refused: 4,096 issues pass, the 4,097th is the budget.
  Slot bad;
  bad.mode = 0x31A4;
  auto bad_pair = tables(vol, {{101, bad},
                               {102, bad},
                               {103, bad},
                               {104, bad},
                               {105, bad},
                               {106, bad},
                               {107, bad},
                               {108, bad}});
  for (const bool over : {false, true}) {
    RingBuilder b(1024, 2100, JBD2_INCOMPAT_REVOKE, 100'000);
    // Refused slots produce no versions, so this run fills the issue list while the version list
    // stays empty.
    for (std::uint32_t i = 0; i < 511; ++i) b.transaction(1000 + i, copies_of(bad_pair));
    auto last = bad_pair;
    if (over) last.merge(tables(vol, {{109, bad}}));
    b.transaction(1511, copies_of(last));
    auto v = vol.versions(b);
    EXPECT_EQ(v.has_value(), !over);
    if (!v) {
      EXPECT_EQ(v.error().message(), "EXT historical metadata budget reached: issues");
    }
  }
  // 512 inodes with versions are compared with today's; 513 are the budget.
  for (const std::uint32_t n : {512u, 513u}) {
    std::vector<std::pair<std::uint32_t, Slot>> slots;
    // Inodes 101 to 612 fill 128 table blocks of four slots. The 513 versions of the larger case
    // are far under the version limit, so it is the number of distinct inodes that ends the run.
    for (std::uint32_t i = 0; i < n; ++i) slots.push_back({101 + i, Slot{}});
    RingBuilder b(1024, 200, JBD2_INCOMPAT_REVOKE, 100'000);
    b.transaction(50, copies_of(tables(vol, slots)));
    auto v = vol.versions(b);
    EXPECT_EQ(v.has_value(), n == 512u) << n;
    if (!v) {
      EXPECT_EQ(v.error().message(),
                "EXT historical metadata budget reached: distinct current inode observations");
    }
  }
  // Slots counted: 16,384 pass, the 16,385th is the budget (empty 4 KiB
  // table blocks of 16 slots).
  Volume wide("census-clean.img");
  const std::uint64_t table = wide.groups.descriptors[0].inode_table;
  for (const std::uint32_t blocks : {1024u, 1025u}) {
    RingBuilder b(4096, 1100, JBD2_INCOMPAT_REVOKE, 100'000);
    // Up to 256 copies go into a transaction, so 1,024 blocks take four and the 1,025th needs a
    // fifth. With 16 slots to a block, 1,024 blocks make exactly 16,384 slots.
    for (std::uint32_t done = 0, seq = 60; done < blocks; ++seq) {
      std::vector<RingTag> t;
      // The same 256 table blocks are logged again in the following transactions. The budget
      // counts the slots of copies, not of distinct blocks, so repeats count in full.
      for (std::uint32_t k = 0; k < 256 && done < blocks; ++k, ++done) t.push_back({table + k, {}});
      b.transaction(seq, t);
    }
    auto v = wide.versions(b);
    EXPECT_EQ(v.has_value(), blocks == 1024u) << blocks;
    if (v) {
      EXPECT_EQ(v->inode_table_slots_checked, 16'384u);
    } else {
      EXPECT_EQ(v.error().message(), "EXT historical metadata budget reached: inode slots");
    }
  }
  // An inode in each of 129 groups needs a 129th inode bitmap.
  Volume many("census-129g.img");
  std::vector<std::pair<std::uint32_t, Slot>> spread;
  // With 64 inodes per group this picks the twelfth inode of each group: 12, 76, 140 and so on.
  // The 129 inodes are below the limit of 512, which leaves the bitmap limit to be reached.
  for (std::uint32_t g = 0; g < 129; ++g) spread.push_back({g * 64 + 12, Slot{}});
  RingBuilder b(1024, 200, JBD2_INCOMPAT_REVOKE, 100'000);
  b.transaction(50, copies_of(tables(many, spread)));
  auto v = many.versions(b);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "EXT historical metadata budget reached: current inode bitmap groups");
}

// The directory stage over ext4-nocsum.img: directories at free inodes 200
// and up, their blocks at free blocks 5000 and up.
struct Tree {
  Volume vol{"ext4-nocsum.img"};
  std::vector<std::pair<std::uint32_t, Slot>> slots;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks;
  // Adds just the inode slot. The directory's blocks are logged if the test also puts them in
  // blocks, so a test can leave one out on purpose.
  void dir(std::uint32_t inode, std::vector<std::uint32_t> at, std::uint16_t links = 2) {
    Slot s = directory_slot(std::move(at));
    s.links = links;
    slots.push_back({inode, s});
  }
  void file(std::uint32_t inode, Slot s = {}) { slots.push_back({inode, s}); }
  ExtResult<ExtJournalVersions> versions(std::uint32_t seq = 50) {
    auto copies = tables(vol, slots);
    for (auto& [b, data] : blocks) copies[b] = data;
    RingBuilder r(1024, 400, JBD2_INCOMPAT_REVOKE, SEQ);
    r.transaction(seq, copies_of(copies));
    return vol.versions(r);
  }
};

// Gives the first match, or null. The pointer refers into the given result, which must stay alive
// while it is used.
const ExtNameVersion* name_of(const ExtJournalVersions& v, std::string_view display) {
  for (const auto& n : v.names)
    if (n.name_display == display) return &n;
  return nullptr;
}

std::vector<std::string> issue_texts(const ExtJournalVersions& v) {
  // One line per issue: inode, block, reason. A dash in place of the block marks an issue about
  // the directory as a whole.
  std::vector<std::string> out;
  for (const auto& i : v.issues)
    out.push_back(std::to_string(*i.inode) + " " + i.target_fs_block.value_or("-") + " " +
                  i.reason);
  return out;
}

// Follows names from the root through a subdirectory of which one block is logged, and covers the
// three ways a name can match an inode version.
TEST(ExtVersions, DirectoryNamesAndPaths) {
  Tree t;
  t.dir(2, {5000}, 4);
  t.dir(200, {5001, 5002});
  t.file(201);
  // No links together with a deletion time is a consistent deleted inode, so the slot is accepted
  // as a version. The name that points to it is then reported as unlinked.
  Slot gone;
  gone.links = 0;
  gone.dtime = 1'700'000'000;
  t.file(202, gone);
  // 255 bytes is the longest name a directory record can hold, its length being a single byte. In
  // hex that makes the 510 digits checked below.
  const std::string long_name(255, 'n');
  t.blocks[5000] = directory_block(std::pair{2u, 2u}, {{200, "sub", 2}});
  // Block 1 of /sub is logged; its block 0 is not.
  t.blocks[5002] =
      directory_block(std::nullopt, {{201, long_name}, {202, "gone"}, {300, "absent"}});
  auto v = t.versions();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->issues.empty()) << issue_texts(*v).front();
  ASSERT_EQ(v->directory_versions.size(), 2u);
  EXPECT_EQ(v->directory_versions[0].inode, 2u);
  EXPECT_EQ(v->directory_versions[0].parent_dotdot_inode, 2u);
  EXPECT_EQ(v->directory_versions[1].inode, 200u);
  EXPECT_EQ(v->directory_versions[1].logical_block, 1u);
  // The ".." record is in logical block 0, which was not logged, so the parent cannot be read from
  // this directory's own blocks.
  EXPECT_EQ(v->directory_versions[1].parent_dotdot_inode, std::nullopt);
  EXPECT_EQ(v->directory_versions[1].target_fs_block, "5002");
  const ExtNameVersion* sub = name_of(*v, "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->rooted_path_display, "/sub");
  EXPECT_EQ(sub->match_status, ExtNameMatchStatus::LinkedInodeVersion);
  // "." and ".." take 12 bytes each before it.
  EXPECT_EQ(sub->record_offset, 24u);
  const ExtNameVersion* longest = name_of(*v, long_name);
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->name_hex.size(), 510u);
  // The path is found even though the ".." of /sub is unknown: the entry "sub" in the root's
  // logged block supplies the link.
  EXPECT_EQ(longest->rooted_path_display, "/sub/" + long_name);
  EXPECT_EQ(longest->match_status, ExtNameMatchStatus::LinkedInodeVersion);
  EXPECT_EQ(longest->directory_version_index, 1u);
  EXPECT_EQ(name_of(*v, "gone")->match_status, ExtNameMatchStatus::UnlinkedOrTypeConflict);
  // No slot for inode 300 was logged in this transaction, so the name is kept but has neither a
  // version index nor a generation.
  const ExtNameVersion* absent = name_of(*v, "absent");
  EXPECT_EQ(absent->match_status, ExtNameMatchStatus::MissingInodeVersion);
  EXPECT_EQ(absent->target_version_index, std::nullopt);
  EXPECT_EQ(absent->historical_generation, std::nullopt);
  EXPECT_EQ(
      absent->source_offset,
      std::to_string((testing::RING_FIRST_BLOCK + v->directory_versions[1].journal_block) * 1024 +
                     (1 << 20) + absent->record_offset));
}

// Each row builds a transaction with one defect and lists the exact issues in order, together with
// the number of directory versions that remain. A defect costs the directory concerned its
// versions, not the run.
TEST(ExtVersions, DirectoryRefusals) {
  struct Row {
    const char* what;
    std::function<void(Tree&)> build;
    std::vector<std::string> issues;
    std::size_t directory_versions;
  };
  const std::string h = "Invalid EXT historical metadata: ";
  const std::vector<Row> rows = {
      {"129 blocks",
       [](Tree& t) {
         Slot s = directory_slot({5000});
         // i_blocks agrees with the size (129 blocks are 258 sectors), so the accounting is
         // consistent and the size is refused for going past the limit of 128 blocks.
         s.size = 129 * 1024;
         s.i_blocks = 129 * 2;
         t.slots.push_back({200, s});
       },
       {"200 - " + h + "directory size/accounting outside inline scope"},
       0},
      {"hashed index",
       [](Tree& t) {
         Slot s = directory_slot({5000});
         s.flags = 0x1000;
         t.slots.push_back({200, s});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {});
       },
       {"200 - " + h + "directory encoding outside inline scope"},
       0},
      {"block in fixed metadata",
       [](Tree& t) { t.dir(200, {300}); },
       {"200 - " + h + "directory mapping outside volume, alias or reserved metadata"},
       0},
      {"two owners of one block",
       [](Tree& t) {
         // Both claims are equally good, so neither directory gets the block, even though its "."
         // record names inode 200.
         t.dir(200, {5000});
         t.dir(201, {5000});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {});
       },
       {"200 - " + h + "ambiguous historical directory block owner",
        "201 - " + h + "ambiguous historical directory block owner"},
       0},
      {"two of three directories share one block",
       [](Tree& t) {
         // Block 5001 is not logged here, so the conflict is found from the block maps alone. It
         // also costs directory 200 its unshared block 5000; directory 201 has no part in it and
         // keeps its version.
         t.dir(200, {5000, 5001});
         t.dir(201, {5002});
         t.dir(202, {5001});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {});
         t.blocks[5002] = directory_block(std::pair{201u, 2u}, {});
       },
       {"200 - " + h + "ambiguous historical directory block owner",
        "202 - " + h + "ambiguous historical directory block owner"},
       1},
      {"one name in two blocks",
       [](Tree& t) {
         // Each block is valid by itself and the name repeats across them, so the issue names no
         // block.
         t.dir(200, {5000, 5001});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {{300, "twice"}});
         t.blocks[5001] = directory_block(std::nullopt, {{301, "twice"}});
       },
       {"200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
      {"one name twice in a block",
       [](Tree& t) {
         // The second block is refused for its repeated name, which yields a block issue and then
         // a directory issue. The sound first block is dropped with it, hence no versions.
         t.dir(200, {5000, 5001});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {{300, "a"}});
         t.blocks[5001] = directory_block(std::nullopt, {{301, "twice"}, {302, "twice"}});
       },
       {"200 5001 " + h + "dot, reserved inode or duplicate name",
        "200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
      {"a directory with two parents",
       [](Tree& t) {
         // Inode 201 is listed both in the root and in directory 200. Its own block 5002 is not
         // logged, so the two versions counted are those of blocks 5000 and 5001, which stay
         // despite the conflict.
         t.dir(2, {5000}, 5);
         t.dir(200, {5001});
         t.dir(201, {5002});
         t.blocks[5000] = directory_block(std::pair{2u, 2u}, {{200, "x", 2}, {201, "y", 2}});
         t.blocks[5001] = directory_block(std::pair{200u, 2u}, {{201, "again", 2}});
       },
       {"201 - " + h + "ambiguous directory parent references"},
       2},
      {"record bounds",
       [](Tree& t) {
         t.dir(200, {5000});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {});
         // Offset 16 is the length field of "..", whose record starts at 12. A length of 6 is less
         // than the 8-byte record header.
         kld::base::put_le<std::uint16_t>(t.blocks[5000], 16, 6);
       },
       {"200 5000 " + h + "directory record bounds",
        "200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
      {"self dot",
       [](Tree& t) {
         t.dir(200, {5000});
         // The block belongs to directory 200, but its "." names inode 201.
         t.blocks[5000] = directory_block(std::pair{201u, 2u}, {});
       },
       {"200 5000 " + h + "invalid directory self dot",
        "200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
      {"reserved entry",
       [](Tree& t) {
         t.dir(200, {5000});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {{7, "resize"}});
       },
       {"200 5000 " + h + "dot, reserved inode or duplicate name",
        "200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
      {"slash in a name",
       [](Tree& t) {
         t.dir(200, {5000});
         t.blocks[5000] = directory_block(std::pair{200u, 2u}, {{300, "a/b"}});
       },
       {"200 5000 " + h + "invalid name bytes",
        "200 - " + h + "directory observed blocks invalid or duplicate name"},
       0},
  };
  for (const Row& r : rows) {
    // A new tree for each row, so no slots or blocks carry over from the one before.
    Tree t;
    r.build(t);
    auto v = t.versions();
    // The run has to succeed for each defect, since a refused directory is reported as an issue
    // and not as an error.
    ASSERT_TRUE(v) << r.what << ": " << v.error().message();
    EXPECT_EQ(issue_texts(*v), r.issues) << r.what;
    EXPECT_EQ(v->directory_versions.size(), r.directory_versions) << r.what;
  }
}

TEST(ExtVersions, RootedPaths) {
  // A root whose ".." names another inode is refused, and then no name of
  // the transaction has a rooted path; the same without the root's block.
  for (const bool root_logged : {true, false}) {
    // In both passes /sub itself is sound and its block is logged, so the name "file" is found.
    // What it lacks is a usable root to start the path from.
    Tree t;
    t.dir(2, {5000}, 3);
    t.dir(200, {5001});
    if (root_logged) t.blocks[5000] = directory_block(std::pair{2u, 200u}, {{200, "sub", 2}});
    t.blocks[5001] = directory_block(std::pair{200u, 2u}, {{300, "file"}});
    auto v = t.versions();
    ASSERT_TRUE(v) << v.error().message();
    const ExtNameVersion* file = name_of(*v, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->rooted_path_display, std::nullopt);
    if (root_logged) {
      EXPECT_EQ(issue_texts(*v).front(),
                "2 5000 Invalid EXT historical metadata: invalid directory parent dotdot");
    }
  }
  // 33 nested directories: the one at depth 32 has a path, its children not.
  Tree t;
  t.dir(2, {5000}, 3);
  t.blocks[5000] = directory_block(std::pair{2u, 2u}, {{200, "d1", 2}});
  for (std::uint32_t depth = 1; depth <= 33; ++depth) {
    // Depth 1 is inode 200 in block 5001 and depth 33 is inode 232 in block 5033. A directory's
    // ".." names the inode before it, or the root at depth 1.
    const std::uint32_t inode = 199 + depth;
    t.dir(inode, {5000 + depth}, 3);
    const std::uint32_t parent = depth == 1 ? 2 : inode - 1;
    std::vector<Entry> child;
    if (depth < 33) child.push_back({inode + 1, "d" + std::to_string(depth + 1), 2});
    child.push_back({400, "leaf"});
    t.blocks[5000 + depth] = directory_block(std::pair{inode, parent}, child);
  }
  auto v = t.versions();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->issues.empty());
  // The name "leaf" occurs in all 33 directories, so the parent's inode number tells the entries
  // apart.
  std::map<std::uint32_t, std::optional<std::string>> leaf_path;  // parent -> rooted path of "leaf"
  for (const auto& n : v->names)
    if (n.name_display == "leaf") leaf_path[n.parent_inode] = n.rooted_path_display;
  std::string path;
  for (std::uint32_t depth = 1; depth <= 32; ++depth) path += "/d" + std::to_string(depth);
  // A name gets a path when its parent directory has one. So d33, as an entry of d32, has a path,
  // while the leaf inside d33 does not.
  EXPECT_EQ(leaf_path[199 + 32], path + "/leaf");  // d32 has a path
  EXPECT_EQ(leaf_path[199 + 33], std::nullopt);    // d33 does not
  EXPECT_EQ(name_of(*v, "d33")->rooted_path_display, path + "/d33");
}

// Compares whole texts, so the order of the fields, their defaults and the nulls for unset values
// are all fixed by this test. Adding or moving a field means changing the expected text.
TEST(ExtVersionJson, Records) {
  ExtNameVersion n;
  n.sequence = 5;
  n.parent_inode = 2;
  n.inode = 12;
  n.name_hex = "61";
  n.name_display = "a";
  // Offsets and block numbers are decimal strings in the JSON, so 64-bit values keep their digits
  // in readers that treat numbers as floating point.
  n.source_offset = "4096";
  EXPECT_EQ(testing::json_text_of(n),
            R"({"sequence":5,"integrity":"Unchecksummed","parent_inode":2,)"
            R"("parent_generation":0,"directory_version_index":0,"inode":12,"name_hex":"61",)"
            R"("name_display":"a","rooted_path_display":null,"record_offset":0,)"
            R"("source_offset":"4096","entry_type":null,"match_status":"MissingInodeVersion",)"
            R"("target_version_index":null,"historical_generation":null,)"
            R"("historical_identity":"Unverified",)"
            R"("alternate_name_same_nonzero_generation_seen":false})");
  ExtDirectoryVersion d;
  d.logical_block = 3;
  d.target_fs_block = "9";
  d.source_offset = "10";
  EXPECT_EQ(testing::json_text_of(d),
            R"({"sequence":0,"inode":0,"generation":0,"owner_version_index":0,)"
            R"("target_fs_block":"9","journal_block":0,"source_offset":"10",)"
            R"("logical_block":3,"block_checksum":"NotPresent","parent_dotdot_inode":null,)"
            R"("other_sequence_revoke_seen":false})");
  // An issue about no particular block is written with a null block, not with the field left out.
  ExtVersionIssue issue{1, 12, std::nullopt, "Invalid EXT historical metadata: inode mode"};
  EXPECT_EQ(testing::json_text_of(issue),
            R"({"sequence":1,"inode":12,"target_fs_block":null,)"
            R"("reason":"Invalid EXT historical metadata: inode mode"})");
  ExtJournalVersions empty;
  EXPECT_EQ(testing::json_text_of(empty),
            R"({"history_complete":false,"inode_table_slots_checked":0,"inode_versions":[],)"
            R"("directory_versions":[],"names":[],"current":[],"issues":[],"note":")" +
                std::string(EXT_JOURNAL_VERSIONS_NOTE) + R"("})");
  // A current inode that could not be decoded is still listed, with null metadata and the reason,
  // so a reader can tell it from an inode that was not looked at.
  ExtCurrentInode gone{5, std::nullopt, "Invalid EXT metadata: inode CRC32C"};
  EXPECT_EQ(testing::json_text_of(gone),
            R"({"inode":5,"metadata":null,"reason":"Invalid EXT metadata: inode CRC32C"})");

  auto src = testing::open_fixture("ring-deleted.img");
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  auto j = inspect_ext_journal(*src, **sb, *groups, 0, never_stop(), 7, 0);
  ASSERT_TRUE(j && j->ring && j->ring->versions);
  const ExtJournalVersions& v = *j->ring->versions;
  // Real data has more filled fields than the records made up above, so the two sinks are compared
  // on it as well, for the whole result and then record by record.
  testing::expect_same_bytes_both_sinks(v);
  for (const auto& x : v.inode_versions) {
    testing::expect_same_bytes_both_sinks(x);
    const std::string t = testing::json_text_of(x);
    EXPECT_TRUE(t.starts_with(R"({"sequence":)")) << t;
    EXPECT_NE(t.find(R"(,"historical_allocation":"Unknown","generation_relation":)"),
              std::string::npos);
  }
  for (const auto& x : v.names) testing::expect_same_bytes_both_sinks(x);
  for (const auto& x : v.current) testing::expect_same_bytes_both_sinks(x);
  EXPECT_NE(testing::json_text_of(v).find(R"("rooted_path_display":"/c.bin")"), std::string::npos);
}

}  // namespace
}  // namespace kld::engine::ext
