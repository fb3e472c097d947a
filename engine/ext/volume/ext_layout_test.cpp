// The mapping walk on hand-made extent nodes and block maps over a fake
// volume (bitmaps from a census, nodes from a sparse source), and on the
// fixture volumes with their faults.
#include "engine/ext/volume/ext_layout.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using testing::SparseSource;

// A volume of `blocks` blocks whose every block reads as in use.
struct Fake {
  ExtSuperblock sb;
  ExtGroupSet groups;
  ExtBlockBitmaps census;
  std::shared_ptr<SparseSource> src;
  // LayoutWalk keeps this by reference, like the superblock, groups and source, so it must be a
  // member that outlives the walks and not a temporary passed at the call.
  StopCheck stop = never_stop();

  // The defaults give three groups: (70,000 + 32,767) / 32,768 rounds down to 3, the last one only
  // partly filled. A block number from 32,768 up is thus in another group's bitmap than a low one.
  explicit Fake(std::uint32_t bs = 4096, std::uint64_t blocks = 70'000,
                std::uint32_t bpg = 32'768) {
    sb.block_size = bs;
    sb.block_count = blocks;
    // With 1 KiB blocks, numbering starts at block 1, so bit 0 of the first group's bitmap stands
    // for block 1 and not block 0.
    sb.first_data_block = bs == 1024 ? 1 : 0;
    sb.blocks_per_group = bpg;
    sb.groups = static_cast<std::uint32_t>((blocks - sb.first_data_block + bpg - 1) / bpg);
    sb.inodes = 1024;
    sb.inodes_per_group = 1024;
    // Differs from the inode seed that walk() sets, so a node checksum computed from the wrong one
    // of the two would not match.
    sb.checksum_seed = 0xC0FFEE;
    groups.descriptors.resize(sb.groups);
    // One bitmap block holds bs * 8 bits, 32,768 for 4 KiB. A group may have fewer blocks than
    // that, as the 64-block groups in AllocationGroupBudget do; the remaining bits then stand for
    // nothing.
    for (std::uint32_t g = 0; g < sb.groups; ++g)
      census.emplace_back(std::vector<std::uint8_t>(bs, 0xFF));
    src = std::make_shared<SparseSource>(blocks * bs);
  }
  // Each call starts with no claims, runs or cached bitmaps and with unspent budgets. The walk is
  // held by pointer because it cannot be moved: its claims map allocates from a buffer inside the
  // same object. It refers back to this Fake, which must outlive it.
  std::unique_ptr<LayoutWalk> walk(std::uint64_t logical_blocks) {
    auto w = std::make_unique<LayoutWalk>(*src, sb, groups, stop, 0);
    w->logical_blocks = logical_blocks;
    // The walk points at this census and does not copy it, so mark_free also reaches a walk
    // already made. After a bitmap is dropped or the vector resized, start a new walk: an old one
    // may still hold spans into the freed storage.
    w->census = &census;
    w->inode_checksum_seed = 0x1234;
    return w;
  }
  // Block 5001 on a 4 KiB volume is bit 5001 of group 0, so bit 1 of byte 625 is cleared. The
  // group must still have its bitmap, since the optional is dereferenced unchecked.
  void mark_free(std::uint64_t block) {
    const std::uint64_t rel = block - sb.first_data_block;
    auto& bm = *census[rel / sb.blocks_per_group];
    const std::uint64_t bit = rel % sb.blocks_per_group;
    bm[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  }
};

// raw_length is the on-disk form: up to 32,768 it is the length of an initialized extent, above
// that an unwritten one of raw_length - 32,768 blocks.
struct Extent {
  std::uint32_t key;
  std::uint16_t raw_length;
  std::uint64_t start;
};
struct Index {
  std::uint32_t key;
  std::uint64_t child;
};

// Builds the 12-byte header and leaves the entries zero. The capacity defaults to what fits after
// the header: 4 for a 60-byte inode root, 340 for a 4 KiB block. Passing max lets a test claim a
// capacity that the node's size does not bear out.
std::vector<std::uint8_t> node_header(std::size_t len, std::uint16_t entries, std::uint16_t depth,
                                      std::optional<std::uint16_t> max = std::nullopt) {
  std::vector<std::uint8_t> n(len, 0);
  kld::base::put_le<std::uint16_t>(n, 0, 0xF30A);
  kld::base::put_le<std::uint16_t>(n, 2, entries);
  kld::base::put_le<std::uint16_t>(n, 4, max.value_or(static_cast<std::uint16_t>((len - 12) / 12)));
  kld::base::put_le<std::uint16_t>(n, 6, depth);
  return n;
}

// The caller keeps to the node's room, four extents in a 60-byte root. Keys are written in the
// order given, so a test can store them unsorted.
std::vector<std::uint8_t> leaf(std::size_t len, const std::vector<Extent>& extents) {
  auto n = node_header(len, static_cast<std::uint16_t>(extents.size()), 0);
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::size_t at = 12 + 12 * i;
    kld::base::put_le<std::uint32_t>(n, at, extents[i].key);
    kld::base::put_le<std::uint16_t>(n, at + 4, extents[i].raw_length);
    // The 48-bit start block is split with its high 16 bits first, then the low 32. Index entries
    // store the halves the other way round.
    kld::base::put_le<std::uint16_t>(n, at + 6, static_cast<std::uint16_t>(extents[i].start >> 32));
    kld::base::put_le<std::uint32_t>(n, at + 8, static_cast<std::uint32_t>(extents[i].start));
  }
  return n;
}

// The depth is the node's own, 1 for a parent of leaves; the entries are not compared with the
// children they point to.
std::vector<std::uint8_t> index_node(std::size_t len, std::uint16_t depth,
                                     const std::vector<Index>& entries) {
  auto n = node_header(len, static_cast<std::uint16_t>(entries.size()), depth);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 12 + 12 * i;
    kld::base::put_le<std::uint32_t>(n, at, entries[i].key);
    kld::base::put_le<std::uint32_t>(n, at + 4, static_cast<std::uint32_t>(entries[i].child));
    kld::base::put_le<std::uint16_t>(n, at + 8, static_cast<std::uint16_t>(entries[i].child >> 32));
  }
  return n;
}

// Success becomes a text as well, so one EXPECT_EQ covers passing and refused cases and prints the
// actual reason when they differ.
std::string error_of(const ExtResult<void>& r) { return r ? "(ok)" : r.error().message(); }
template <typename T>
std::string error_of(const ExtResult<T>& r) {
  return r ? "(ok)" : r.error().message();
}

// Runs both stages as for a live, extent-mapped inode: the tree walk, then the finish. size and
// i_blocks are in bytes, and the size is rounded up to blocks, 5000 bytes giving 2.
ExtResult<ExtInodeMapping> walk_root(Fake& f, const std::vector<std::uint8_t>& root,
                                     std::uint64_t size, std::uint64_t i_blocks) {
  auto w = f.walk((size + f.sb.block_size - 1) / f.sb.block_size);
  kld::base::ByteReader rd(root);
  // The expected depth comes from the root's own header, so a root can never disagree with it
  // here. A root of depth 6 is refused for exceeding the limit, and only a child can have the
  // wrong depth.
  const std::uint16_t depth = rd.le16(6);
  (void)rd.ok();
  auto r = walk_extent_node(*w, root, true, depth, 0, WALK_LOGICAL_END);
  // A walk error returns before the finish, so an i_blocks or EOF refusal from this helper shows
  // that the tree itself was accepted.
  if (!r) return std::unexpected(r.error());
  return finish_inode_mapping(*w, false, true, size, i_blocks);
}

TEST(ExtLayout, EmptyRootMapsOnlyAHole) {
  Fake f;
  auto m = walk_root(f, leaf(60, {}), 5000, 0);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->runs.size(), 1u);
  EXPECT_EQ(m->runs[0].kind, ExtRunKind::Hole);
  // The hole ends at the size, not at the end of the second block, which would be 8192.
  EXPECT_EQ(m->runs[0].length, "5000");
  EXPECT_FALSE(m->runs[0].volume_offset);
  EXPECT_EQ(m->mapped_blocks, 0u);
  EXPECT_EQ(m->hole_bytes, "5000");
  m = walk_root(f, leaf(60, {}), 0, 0);
  ASSERT_TRUE(m);
  // A size of zero gives an empty run list, not a hole of length zero.
  EXPECT_TRUE(m->runs.empty());
  EXPECT_EQ(error_of(walk_root(f, leaf(60, {}), 5000, 4096)),
            "Invalid EXT layout: i_blocks does not match claimed data and mapping-node allocation");
}

TEST(ExtLayout, RunsFromExtents) {
  Fake f;
  // 32,768 is an initialized length; 32,769 an unwritten extent of one block.
  auto m = walk_root(f, leaf(60, {{0, 32'768, 100}, {32'768, 32'769, 40'000}}),
                     std::uint64_t{32'769} * 4096, std::uint64_t{32'769} * 4096);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->runs.size(), 2u);
  EXPECT_EQ(m->runs[0].kind, ExtRunKind::Initialized);
  // Blocks 100 to 32,867 cross from group 0 into group 1, yet the run is not split at the group
  // boundary.
  EXPECT_EQ(m->runs[0].physical_blocks, 32'768u);
  EXPECT_EQ(m->runs[1].kind, ExtRunKind::Unwritten);
  EXPECT_EQ(m->runs[1].physical_blocks, 1u);
  EXPECT_EQ(m->unwritten_bytes, "4096");

  // Preallocated blocks wholly past the size: listed beyond EOF only.
  m = walk_root(f, leaf(60, {{0, 1, 100}, {5, 32'768 + 2, 200}}), 4096, 3 * 4096);
  ASSERT_TRUE(m) << m.error().message();
  // Logical blocks 1 to 4 are unmapped but lie past the one-block size, so no hole is reported for
  // them.
  ASSERT_EQ(m->runs.size(), 1u);
  ASSERT_EQ(m->beyond_eof.size(), 1u);
  EXPECT_EQ(m->beyond_eof[0].kind, ExtRunKind::Unwritten);
  EXPECT_EQ(m->beyond_eof[0].logical_offset, "20480");
  EXPECT_EQ(m->beyond_eof[0].length, "8192");
  EXPECT_EQ(m->initialized_bytes, "4096");
  // The byte totals cover the file up to its size; the two preallocated blocks show up in
  // beyond_eof_allocation instead. They still count towards i_blocks, which is why three blocks
  // were passed.
  EXPECT_EQ(m->unwritten_bytes, "0");
  EXPECT_EQ(m->beyond_eof_allocation.allocated_blocks, 2u);
  // The same layout with the second extent initialized is refused: past the size, only unwritten
  // blocks are accepted in a live inode.
  EXPECT_EQ(error_of(walk_root(f, leaf(60, {{0, 1, 100}, {5, 2, 200}}), 4096, 3 * 4096)),
            "Invalid EXT layout: initialized mapping beyond logical EOF");

  // The last run is cut at the size; its block still counts whole.
  m = walk_root(f, leaf(60, {{0, 2, 100}}), 5000, 2 * 4096);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->runs[0].length, "5000");
  EXPECT_EQ(m->runs[0].physical_blocks, 2u);

  // Logically and physically adjacent extents of one kind are one run; the
  // i_blocks check still counts every block.
  m = walk_root(f, leaf(60, {{0, 2, 100}, {2, 3, 102}}), 5 * 4096, 5 * 4096);
  ASSERT_TRUE(m);
  // The second extent continues the first both ways: logical 0 + 2 = 2 and physical 100 + 2 = 102.
  ASSERT_EQ(m->runs.size(), 1u);
  EXPECT_EQ(m->runs[0].physical_blocks, 5u);
  EXPECT_EQ(m->mapped_blocks, 5u);
  EXPECT_EQ(error_of(walk_root(f, leaf(60, {{0, 2, 100}, {2, 3, 102}}), 5 * 4096, 2 * 4096)),
            "Invalid EXT layout: i_blocks does not match claimed data and mapping-node allocation");
  // Not physically adjacent: two runs, a hole between logical gaps.
  m = walk_root(f, leaf(60, {{0, 2, 100}, {4, 1, 300}}), 5 * 4096, 3 * 4096);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->runs.size(), 3u);
  EXPECT_EQ(m->runs[1].kind, ExtRunKind::Hole);
  // Logical blocks 2 and 3 are the gap between the extents, so the hole starts at 2 * 4096 and is
  // two blocks long.
  EXPECT_EQ(m->runs[1].logical_offset, "8192");
  EXPECT_EQ(m->runs[1].length, "8192");
  EXPECT_EQ(m->runs[2].volume_offset, std::to_string(300 * 4096));
}

// Each refused case breaks one rule and names the reason expected for it. A child's keys must lie
// from its index key up to the next sibling's: with index keys 10 and 20, a child key of 25 is
// outside the interval.
TEST(ExtLayout, ExtentRuleTable) {
  const std::uint64_t child = 5000;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> root;
    // Left empty when the root alone decides the case; nothing is then written to the volume.
    std::vector<std::uint8_t> child_node;  // at block 5000, when the root indexes it
    std::string_view reason;
  };
  auto with_magic = [](std::vector<std::uint8_t> n, std::uint16_t magic) {
    kld::base::put_le<std::uint16_t>(n, 0, magic);
    return n;
  };
  const Case cases[] = {
      {"bad magic", with_magic(leaf(60, {{0, 1, 100}}), 0xF30B), {}, "extent header/depth"},
      {"depth 6", node_header(60, 0, 6), {}, "extent header/depth"},
      {"child of the wrong depth", index_node(60, 1, {{0, child}}),
       index_node(4096, 1, {{0, 6000}}), "extent header/depth"},
      {"more entries than room", node_header(60, 5, 0, 4), {}, "extent entry count/capacity"},
      {"root capacity 5", node_header(60, 0, 0, 5), {}, "extent entry count/capacity"},
      {"child without entries", index_node(60, 1, {{0, child}}), leaf(4096, {}),
       "extent entry count/capacity"},
      {"child key below its interval", index_node(60, 1, {{10, child}}), leaf(4096, {{5, 1, 100}}),
       "extent keys unsorted or outside parent interval"},
      {"child's next key past its interval", index_node(60, 1, {{10, child}, {20, 6000}}),
       leaf(4096, {{10, 1, 100}, {25, 1, 101}}), "extent sibling key interval"},
      {"keys out of order",
       leaf(60, {{5, 1, 100}, {3, 1, 200}}),
       {},
       "extent sibling key interval"},
      {"child starting after its key", index_node(60, 1, {{10, child}}), leaf(4096, {{12, 1, 100}}),
       "extent index key does not match child"},
      {"zero-length extent",
       leaf(60, {{0, 0, 100}}),
       {},
       "zero-length or overlapping logical extent"},
      {"extent running into the next",
       leaf(60, {{0, 5, 100}, {3, 1, 200}}),
       {},
       "zero-length or overlapping logical extent"},
      {"raw length 32,768 is initialized", leaf(60, {{0, 32'768, 100}}), {}, ""},
  };
  for (const auto& c : cases) {
    Fake f;
    if (!c.child_node.empty()) f.src->write(child * 4096, c.child_node);
    // The size of 262,144 blocks keeps the extents inside the file, and no claimed allocation can
    // equal an i_blocks of all ones. A root that passes the walk therefore always ends at the
    // i_blocks refusal.
    auto m = walk_root(f, c.root, std::uint64_t{1} << 30, ~std::uint64_t{0});
    const std::string got = m ? "(ok)" : m.error().message();
    if (c.reason.empty()) {
      // Reaches the i_blocks check: the walk itself passed.
      EXPECT_EQ(got,
                "Invalid EXT layout: i_blocks does not match claimed data and mapping-node "
                "allocation")
          << c.what;
    } else {
      EXPECT_EQ(got, "Invalid EXT layout: " + std::string(c.reason)) << c.what;
    }
  }
}

TEST(ExtLayout, PhysicalClaimTable) {
  Fake ext4;                    // 4 KiB blocks: block 0 is the first data block
  Fake ext2(1024, 8193, 8192);  // 1 KiB blocks: the first data block is 1
  // The ranges are half-open: a claim of blocks 495 to 500 hits the second one, while a claim
  // starting at 510 only touches it. Block 0 is reserved too, yet it is reported as a zero
  // address, so that check comes before this one.
  ext4.groups.reserved = {{0, 10}, {500, 510}};
  struct Case {
    const char* what;
    Fake& f;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> earlier;
    // A claim covers first up to but not including first + count. From 69,999, one block ends
    // exactly at the 70,000-block limit and two run past it.
    std::uint64_t first, count;
    std::string_view reason;
  };
  const Case cases[] = {
      {"block 0 below the first data block", ext2, {}, 0, 1, "physical block range outside volume"},
      {"block 0 as the first data block", ext4, {}, 0, 1, "zero physical block address"},
      {"past the block count", ext4, {}, 69'999, 2, "physical block range outside volume"},
      {"the last block", ext4, {}, 69'999, 1, ""},
      {"into reserved metadata", ext4, {}, 495, 6, "overlap with reserved filesystem metadata"},
      {"touching reserved metadata", ext4, {}, 510, 6, ""},
      {"inside an earlier claim",
       ext4,
       {{100, 10}},
       105,
       1,
       "duplicate, cyclic or overlapping physical mapping"},
      {"running into a later claim",
       ext4,
       {{100, 10}},
       95,
       6,
       "duplicate, cyclic or overlapping physical mapping"},
      {"the same block again",
       ext4,
       {{100, 1}},
       100,
       1,
       "duplicate, cyclic or overlapping physical mapping"},
      {"touching claims on both sides", ext4, {{100, 10}, {120, 5}}, 110, 10, ""},
  };
  for (const auto& c : cases) {
    // The cases share two volumes, so each needs its own walk; otherwise claims from one case
    // would collide with those of the next.
    auto w = c.f.walk(100);
    for (const auto& [b, n] : c.earlier) ASSERT_TRUE(claim_physical_range(*w, b, n));
    const std::string expected =
        c.reason.empty() ? std::string("(ok)") : "Invalid EXT layout: " + std::string(c.reason);
    EXPECT_EQ(error_of(claim_physical_range(*w, c.first, c.count)), expected) << c.what;
  }
}

TEST(ExtLayout, RawRunRulesAndBudgets) {
  Fake f;
  auto w = f.walk(std::uint64_t{1} << 32);
  // The run would end at 2^32 + 1, one past WALK_LOGICAL_END.
  EXPECT_EQ(error_of(add_mapping_run(*w, 0xFFFF'FFFF, 100, 2, false)),
            "Invalid EXT layout: logical block range overflow");
  ASSERT_TRUE(add_mapping_run(*w, 10, 100, 5, false));
  // The first run ends at logical block 15, so a run starting at 12 overlaps it although its
  // physical block is elsewhere.
  EXPECT_EQ(error_of(add_mapping_run(*w, 12, 200, 1, false)),
            "Invalid EXT layout: unsorted or overlapping logical mappings");
  ASSERT_TRUE(add_mapping_run(*w, 15, 105, 2, false));  // extends the run
  ASSERT_TRUE(add_mapping_run(*w, 17, 107, 1, true));   // another kind: a new run
  ASSERT_EQ(w->raw_runs.size(), 2u);
  EXPECT_EQ(w->raw_runs[0].count, 7u);
  // Eight blocks are already mapped, so a full budget's worth more goes over. The range would also
  // leave the 70,000-block volume; the reason given shows that the budget is checked before the
  // physical claim.
  EXPECT_EQ(error_of(add_mapping_run(*w, 100, 1000, WALK_MAPPED_BLOCKS, false)),
            "EXT layout budget reached: mapped blocks");

  Fake many(1024, 40'000, 8192);
  w = many.walk(40'000);
  // Steps of two leave a gap after each block, so no run merges with the one before and the list
  // reaches exactly 8,192. Physical blocks start at 2, inside a volume whose first data block is
  // 1.
  for (std::uint64_t i = 0; i < WALK_RAW_RUNS; ++i)
    ASSERT_TRUE(add_mapping_run(*w, 2 * i, 2 + 2 * i, 1, false));
  EXPECT_EQ(error_of(add_mapping_run(*w, 2 * WALK_RAW_RUNS, 2 + 2 * WALK_RAW_RUNS, 1, false)),
            "EXT layout budget reached: mapping runs");
}

TEST(ExtLayout, MappingNodeReads) {
  Fake f;
  // The node is well formed, so the refusal below can only come from the walk not being live.
  f.src->write(5000 * 4096, leaf(4096, {{0, 1, 100}}));
  auto w = f.walk(10);
  w->live = false;
  EXPECT_EQ(error_of(read_mapping_node(*w, 5000, 0, true)),
            "Invalid EXT layout: external mapping nodes of a free inode are not trusted");
  w = f.walk(10);
  f.mark_free(5001);
  EXPECT_EQ(error_of(read_mapping_node(*w, 5001, 0, true)),
            "Invalid EXT layout: external mapping node is free or allocation unknown");
  f.census[1].reset();  // a group without a bitmap: allocation unknown
  w = f.walk(10);
  EXPECT_EQ(error_of(read_mapping_node(*w, 40'000, 0, true)),
            "Invalid EXT layout: external mapping node is free or allocation unknown");
  // Block 40,001 belongs to group 1, which now has no census entry at all. That is a different
  // error from an entry without a bitmap, which just makes the allocation unknown.
  f.census.resize(1);
  w = f.walk(10);
  EXPECT_EQ(error_of(read_mapping_node(*w, 40'001, 0, true)),
            "Invalid EXT layout: census allocation group absent");
  // The 513th node is refused.
  Fake big;
  w = big.walk(10);
  // These blocks were never written and read as zeros. Reading them as indirect blocks avoids the
  // extent header checks, so only the node count can stop the loop.
  for (std::uint64_t i = 0; i < WALK_MAPPING_NODES; ++i)
    ASSERT_TRUE(read_mapping_node(*w, 1000 + i, 1, false)) << i;
  EXPECT_EQ(error_of(read_mapping_node(*w, 3000, 1, false)),
            "EXT layout budget reached: external mapping nodes");

  // Under metadata_csum an extent node's capacity and checksum are checked.
  Fake csum;
  csum.sb.ro_compat = RO_COMPAT_METADATA_CSUM;
  auto good = leaf(4096, {{0, 1, 100}});
  // The checksum sits behind the full capacity of 340 entries, at byte 4092, and covers the unused
  // entries too. It is seeded with the inode seed from Fake::walk.
  const std::size_t covered = 12 + 12 * 340;
  kld::base::put_le<std::uint32_t>(
      good, covered, ext_crc32c(std::span<const std::uint8_t>(good).first(covered), 0x1234));
  csum.src->write(7000 * 4096, good);
  auto bad_crc = good;
  // Byte 20 is the low byte of the first extent's start, so block 100 becomes 101. The node
  // remains well formed and only the checksum gives it away.
  bad_crc[20] ^= 1;
  csum.src->write(7001 * 4096, bad_crc);
  // A claimed capacity of 100 in a 4 KiB block would move the checksum's place, so the capacity
  // must be exactly 340 before the checksum can be located.
  auto small = node_header(4096, 0, 0, 100);
  csum.src->write(7002 * 4096, small);
  w = csum.walk(10);
  auto ok = read_mapping_node(*w, 7000, 0, true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(w->nodes.back().checksum, ExtChecksumState::Verified);
  EXPECT_EQ(w->nodes.back().volume_offset, std::to_string(7000 * 4096));
  EXPECT_EQ(error_of(read_mapping_node(*w, 7001, 0, true)),
            "Invalid EXT layout: extent node CRC32C");
  EXPECT_EQ(error_of(read_mapping_node(*w, 7002, 0, true)),
            "Invalid EXT layout: external extent node capacity");
  // Indirect blocks carry no checksum.
  EXPECT_TRUE(read_mapping_node(*w, 7003, 1, false));
  // This holds even though the volume has metadata_csum set.
  EXPECT_EQ(w->nodes.back().checksum, ExtChecksumState::NotPresent);
}

TEST(ExtLayout, AllocationGroupBudget) {
  Fake f(1024, 1 + 300 * 64, 64);  // 300 groups of 64 blocks
  auto w = f.walk(10);
  for (std::uint32_t g = 0; g < WALK_BITMAP_GROUPS; ++g)
    ASSERT_TRUE(ext_block_state(*w, 1 + g * 64)) << g;
  // Block 1 + 256 * 64 is the first of group 256, the 257th group looked up.
  EXPECT_EQ(error_of(ext_block_state(*w, 1 + 256 * 64)),
            "EXT layout budget reached: allocation groups");
  EXPECT_TRUE(ext_block_state(*w, 2));  // a group already held costs nothing
}

// Builds the inode's 15 little-endian pointers: slots 0 to 11 are direct, 12 to 14 lead to single,
// double and triple indirect blocks. Slots not named stay zero, meaning unmapped.
std::vector<std::uint8_t> pointers(std::initializer_list<std::pair<int, std::uint32_t>> set) {
  std::vector<std::uint8_t> p(60, 0);
  for (const auto& [i, v] : set) kld::base::put_le<std::uint32_t>(p, 4 * i, v);
  return p;
}

TEST(ExtLayout, LegacyBlockMaps) {
  // The pointer capacity of a 1 KiB-block map, refused before any read.
  Fake small(1024, 100'000, 8192);
  // A 1 KiB block holds 256 four-byte pointers, so the three indirect levels add 256, 256 squared
  // and 256 cubed blocks to the 12 direct ones: 16,843,020 in all.
  const std::uint64_t capacity = 12 + 256 + 65'536 + 16'777'216;
  auto w = small.walk(capacity);
  ASSERT_TRUE(walk_legacy_block_map(*w, pointers({})));
  w = small.walk(capacity + 1);
  EXPECT_EQ(error_of(walk_legacy_block_map(*w, pointers({{14, 500}}))),
            "Invalid EXT layout: legacy logical size exceeds pointer capacity");
  // Slot 14 was set to a real block, so a walk that went on past the size check would have read
  // it.
  EXPECT_EQ(small.src->reads, 0u);

  // Zero pointers count as entries, in the inode and in an indirect block.
  w = small.walk(20);
  ASSERT_TRUE(walk_legacy_block_map(*w, pointers({})));
  EXPECT_EQ(w->mapping_entries, 15u);
  w = small.walk(20);
  ASSERT_TRUE(walk_legacy_block_map(*w, pointers({{0, 300}, {12, 400}})));
  // Block 400 is still unwritten here and reads as 256 zero pointers. Keep this ahead of the write
  // to block 400 below, which changes what the node holds.
  EXPECT_EQ(w->mapping_entries, 15u + 256);
  ASSERT_EQ(w->nodes.size(), 1u);
  EXPECT_EQ(w->nodes[0].depth, 1);
  // Only data block 300 counts; the indirect block is listed as a node instead.
  EXPECT_EQ(w->mapped_blocks, 1u);
  // A direct pointer past the size.
  w = small.walk(2);
  // Slot 3 maps logical block 3, but a two-block file has only blocks 0 and 1.
  EXPECT_EQ(error_of(walk_legacy_block_map(*w, pointers({{3, 300}}))),
            "Invalid EXT layout: legacy pointer beyond logical EOF");
  // An indirect block listing its own number.
  std::vector<std::uint8_t> self(1024, 0);
  // The indirect block is already claimed when its first pointer is followed, so the second claim
  // of block 400 fails and the cycle ends there.
  kld::base::put_le<std::uint32_t>(self, 0, 400);
  small.src->write(400 * 1024, self);
  w = small.walk(20);
  EXPECT_EQ(error_of(walk_legacy_block_map(*w, pointers({{12, 400}}))),
            "Invalid EXT layout: duplicate, cyclic or overlapping physical mapping");

  // 512 nodes of zero pointers: 15 + 1,024 + 511 x 1,024 entries, past the budget.
  Fake wide(4096, 70'000, 32'768);
  std::vector<std::uint8_t> dind(4096, 0);
  // With their parent these make 512 nodes, exactly the node budget, so that limit does not trip
  // first. The entries come to 524,303, 15 over theirs.
  for (std::uint32_t i = 0; i < 511; ++i) kld::base::put_le<std::uint32_t>(dind, 4 * i, 2000 + i);
  wide.src->write(1500ull * 4096, dind);
  w = wide.walk(12 + 1024 + 1024 * 1024);
  EXPECT_EQ(error_of(walk_legacy_block_map(*w, pointers({{13, 1500}}))),
            "EXT layout budget reached: mapping entries");
}

TEST(ExtLayout, OutputRunBudget) {
  Fake f(1024, 20'000, 8192);
  // Data lies at the odd logical blocks 1 to 8193 and the last block is a hole, so 4,097 runs and
  // 4,098 holes make 8,195 output runs. The raw runs alone stay within their own budget.
  auto w = f.walk(2 * 4097 + 1);
  // 4,097 one-block runs, each behind a hole: more than 8,192 output runs.
  for (std::uint64_t k = 0; k < 4097; ++k)
    ASSERT_TRUE(add_mapping_run(*w, 2 * k + 1, 10 + 2 * k, 1, false));
  // The i_blocks value matches the 4,097 claimed blocks, so the accounting check passes and the
  // output budget is what refuses.
  EXPECT_EQ(error_of(finish_inode_mapping(*w, false, true, (2 * 4097 + 1) * 1024, 4097 * 1024)),
            "EXT layout budget reached: output runs");
}

TEST(ExtLayout, JsonKeysInOrder) {
  Fake f;
  auto m = walk_root(f, leaf(60, {{1, 1, 100}}), 8192, 4096);
  ASSERT_TRUE(m);
  auto text = canonical_json([&](JsonOut& o) { write_json(o, *m); });
  ASSERT_TRUE(text);
  // Comparing the whole text fixes the key order and the number forms: byte amounts are strings,
  // block counts are plain numbers, absent values are null. The root node lives in the inode, so
  // mapping_nodes is empty.
  EXPECT_EQ(
      *text,
      "{\"status\":\"ResolvedMetadata\",\"provenance\":\"LiveAllocated\",\"method\":"
      "\"ExtentTree\",\"reason\":null,\"logical_bytes\":\"8192\",\"logical_coverage_complete\":"
      "true,\"initialized_bytes\":\"4096\",\"hole_bytes\":\"4096\",\"unwritten_bytes\":\"0\","
      "\"in_file_allocation\":{\"allocated_blocks\":1,\"free_blocks\":0,\"unknown_blocks\":0},"
      "\"beyond_eof_allocation\":{\"allocated_blocks\":0,\"free_blocks\":0,\"unknown_blocks\":0},"
      "\"mapped_blocks\":1,\"mapping_nodes\":[],\"bitmap_groups_observed\":1,"
      "\"bitmap_groups_unknown\":0,\"recorded_i_blocks_bytes\":\"4096\","
      "\"accounted_i_blocks_bytes\":\"4096\",\"live_allocation_consistent\":true,\"runs\":[{"
      "\"logical_offset\":\"0\",\"length\":\"4096\",\"kind\":\"Hole\",\"volume_offset\":null,"
      "\"source_offset\":null,\"physical_blocks\":0,\"allocation\":{\"allocated_blocks\":0,"
      "\"free_blocks\":0,\"unknown_blocks\":0}},{\"logical_offset\":\"4096\",\"length\":\"4096\","
      "\"kind\":\"Initialized\",\"volume_offset\":\"409600\",\"source_offset\":\"409600\","
      "\"physical_blocks\":1,\"allocation\":{\"allocated_blocks\":1,\"free_blocks\":0,"
      "\"unknown_blocks\":0}}],\"beyond_eof\":[],\"note\":\"Current inode mapping evidence "
      "only; allocation is not ownership or original file identity. No intentional reads of "
      "mapped data runs. No recovery permission.\"}");
  // Both sinks give the same bytes.
  auto d = canonical_digest("", [&](JsonOut& o) { write_json(o, *m); });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kld::base::sha256(*text));
}

}  // namespace
}  // namespace kld::engine::ext
