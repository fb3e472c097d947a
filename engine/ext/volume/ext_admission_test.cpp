// Which inodes may be mapped: the refusal table on inode records built by the
// test over a fake volume, the fixture inodes (root, lost+found, reserved,
// journal, extended attributes), i_blocks units and the observation digest.
#include "engine/ext/volume/ext_admission.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using testing::open_fixture;
using testing::SparseSource;

// A fake 4 KiB-block volume whose every block is in use (census bitmaps).
struct Fake {
  ExtSuperblock sb;
  ExtGroupSet groups;
  ExtBlockBitmaps census;
  // 70,000 blocks of 4096 bytes make 286,720,000 bytes, so each block the superblock counts also
  // exists in the source.
  SparseSource src{std::uint64_t{70'000} * 4096};
  // A member because ExtMappingInputs keeps only a reference to the stop check.
  StopCheck stop = never_stop();
  Fake() {
    sb.block_size = 4096;
    sb.block_count = 70'000;
    sb.blocks_per_group = 32'768;
    // Two full groups hold 65,536 blocks and a third the other 4,464, so this count, the
    // descriptors and the census bitmaps must stay at three together.
    sb.groups = 3;
    sb.inodes = 3 * 1024;
    sb.inodes_per_group = 1024;
    sb.first_non_reserved_inode = 11;
    sb.incompat = INCOMPAT_EXTENTS | INCOMPAT_FILETYPE;
    sb.ro_compat = RO_COMPAT_HUGE_FILE;
    groups.descriptors.resize(3);
    for (int g = 0; g < 3; ++g) census.emplace_back(std::vector<std::uint8_t>(4096, 0xFF));
  }
};

// An inode record with an inline extent root (or block pointers).
struct Inode {
  // The defaults agree with each other: three blocks from block 100 are 12,288 bytes, the recorded
  // size, and 24 sectors of 512 bytes are 12,288 too. Changing one of them alone makes the record
  // contradict itself.
  std::uint32_t number = 20;
  ExtAllocationState allocation = ExtAllocationState::Allocated;
  bool claim = false;
  std::string kind = "Regular file";
  std::string size = "12288";
  std::uint32_t flags = INODE_FLAG_EXTENTS;
  std::uint16_t depth = 0;
  // The raw length is the 16-bit field on disk: above 32,768 the extent is unwritten and its
  // length is the excess.
  std::vector<std::array<std::uint32_t, 3>> extents = {{0, 3, 100}};  // key, raw length, start
  // A non-empty list makes record() write pointers in place of an extent root. It leaves flags
  // alone, so a row that sets it also clears INODE_FLAG_EXTENTS.
  std::vector<std::uint32_t> pointers;                                // legacy map, when set
  std::uint32_t i_blocks = 24;
  std::uint16_t i_blocks_hi = 0;
  std::uint32_t acl = 0;

  ExtInodeRecord record() const {
    ExtInodeRecord r;
    r.number = number;
    // Inode numbers start at 1: inode 1024 is the last of group 0 and 1025 the first of group 1.
    // The divisor has to match sb.inodes_per_group.
    r.group = (number - 1) / 1024;
    r.allocation = allocation;
    r.deleted_metadata_claim = claim;
    r.kind = kind;
    r.logical_bytes = size;
    r.links = allocation == ExtAllocationState::Allocated ? 1 : 0;
    std::vector<std::uint8_t> raw(256, 0);
    kld::base::put_le<std::uint32_t>(raw, 28, i_blocks);
    kld::base::put_le<std::uint32_t>(raw, 32, flags);
    if (pointers.empty()) {
      // The root fills the 60 bytes from offset 40: a 12-byte header and room for four 12-byte
      // entries, hence the capacity of 4. A fifth extent would land at offset 100, on other inode
      // fields.
      kld::base::put_le<std::uint16_t>(raw, 40, 0xF30A);
      kld::base::put_le<std::uint16_t>(raw, 42, static_cast<std::uint16_t>(extents.size()));
      kld::base::put_le<std::uint16_t>(raw, 44, 4);
      kld::base::put_le<std::uint16_t>(raw, 46, depth);
      for (std::size_t i = 0; i < extents.size(); ++i) {
        kld::base::put_le<std::uint32_t>(raw, 52 + 12 * i, extents[i][0]);
        kld::base::put_le<std::uint16_t>(raw, 56 + 12 * i,
                                         static_cast<std::uint16_t>(extents[i][1]));
        kld::base::put_le<std::uint32_t>(raw, 60 + 12 * i, extents[i][2]);
      }
    } else {
      // Up to fifteen pointers fit; slots not listed stay zero, which means no block. Index 12, at
      // offset 88, is the single indirect pointer.
      for (std::size_t i = 0; i < pointers.size(); ++i)
        kld::base::put_le<std::uint32_t>(raw, 40 + 4 * i, pointers[i]);
    }
    kld::base::put_le<std::uint32_t>(raw, 104, acl);
    kld::base::put_le<std::uint16_t>(raw, 116, i_blocks_hi);
    r.raw = raw;
    return r;
  }
};

ExtResult<ExtInodeMapping> map(Fake& f, const Inode& i) {
  // rec needs a name of its own because the inputs hold a reference to it until the mapping call
  // ends. The seed is nullopt since the census supplies the bitmaps.
  const ExtInodeRecord rec = i.record();
  const ExtMappingInputs in{f.src, f.stop, f.sb, f.groups, 0, rec.group, std::nullopt, rec, false};
  return map_ext_inode_in_census(in, f.census);
}

// Folds the three ways a mapping can end into one string: an error gives its bare message, a
// refusal gets the prefix "unavailable: ", an admitted inode gives its provenance. The error test
// comes first because m holds no mapping to look at otherwise.
std::string outcome(const ExtResult<ExtInodeMapping>& m) {
  if (!m) return m.error().message();
  if (m->status == ExtProvenanceStatus::Unavailable) return "unavailable: " + *m->reason;
  return std::string(ext_mapping_provenance_text(m->provenance));
}

TEST(ExtAdmission, RefusalTable) {
  // Starts each row from the default live file, so a row shows just the fields that set it apart.
  auto with = [](auto f) {
    Inode i;
    f(i);
    return i;
  };
  // Both fields are needed: a free inode without the claim is refused for having no admitted
  // metadata at all. record() also drops links to 0 once the inode is not allocated.
  auto deleted = [](Inode& i) {
    i.allocation = ExtAllocationState::Free;
    i.claim = true;
  };
  struct Case {
    const char* what;
    Inode inode;
    std::string expected;
  };
  const Case cases[] = {
      {"a live regular file", Inode{}, "LiveAllocated"},
      {"the root directory below the first inode", with([](Inode& i) {
         // Inode 2 lies below first_non_reserved_inode just as inode 7 does, yet it is admitted:
         // the reserved rule makes an exception for the root.
         i.number = 2;
         i.kind = "Directory";
       }),
       "LiveAllocated"},
      {"the first non-reserved inode", with([](Inode& i) { i.number = 11; }), "LiveAllocated"},
      {"a reserved inode", with([](Inode& i) { i.number = 7; }),
       "unavailable: Reserved system inode is not a file layout candidate"},
      {"a free inode without a deletion claim",
       with([](Inode& i) { i.allocation = ExtAllocationState::Free; }),
       "unavailable: No admitted allocated or historical deleted inode metadata"},
      {"a symlink", with([](Inode& i) { i.kind = "Symlink"; }),
       "unavailable: Only regular files and allocated directories have a supported layout"},
      {"a deleted directory", with([&](Inode& i) {
         deleted(i);
         i.kind = "Directory";
       }),
       "unavailable: Only regular files and allocated directories have a supported layout"},
      {"a regular file with the hashed-index flag",
       with([](Inode& i) { i.flags |= INODE_FLAG_INDEX; }),
       "unavailable: Unsupported inode flags or encoding"},
      {"a directory with the hashed-index flag", with([](Inode& i) {
         // The same flag that refuses a regular file in the row above is accepted on a directory,
         // so flags are judged together with the kind.
         i.kind = "Directory";
         i.flags |= INODE_FLAG_INDEX;
       }),
       "LiveAllocated"},
      {"an encrypted file", with([](Inode& i) { i.flags |= 0x800; }),
       "unavailable: Unsupported inode flags or encoding"},
      {"an attribute block", with([](Inode& i) { i.acl = 900; }),
       "unavailable: External extended attributes require a separate accounting audit"},
      {"no size", with([](Inode& i) { i.size = "12k"; }), "EXT inode size unavailable"},
      {"a deleted file of size 0", with([&](Inode& i) {
         // The three-block extent stays in the record, so the expected reason shows that a zero
         // size settles the matter before the retained mapping counts.
         deleted(i);
         i.size = "0";
       }),
       "unavailable: Deleted inode has zero current size; original layout is unavailable"},
      {"a live directory of size 0", with([](Inode& i) {
         // Extents and i_blocks are emptied along with the size, which leaves the size itself as
         // the thing to object to. The result is an error, not a refusal, hence no prefix.
         i.kind = "Directory";
         i.size = "0";
         i.extents.clear();
         i.i_blocks = 0;
       }),
       "Invalid EXT layout: directory size alignment"},
      {"more blocks than 32-bit addressing", with([](Inode& i) { i.size = "17592186048513"; }),
       "Invalid EXT layout: logical size exceeds supported block addressing"},
      {"a deleted file with an external tree", with([&](Inode& i) {
         // With depth 1 the root entry points to a tree block instead of data, so the layout would
         // depend on a block outside the inode.
         deleted(i);
         i.depth = 1;
       }),
       "unavailable: Historical external extent tree is not admitted"},
      {"a deleted file with an empty root", with([&](Inode& i) {
         deleted(i);
         // With pointers empty as well, record() still writes a valid header, now with zero
         // entries.
         i.extents.clear();
       }),
       "unavailable: Deleted inode has no retained inline mapping"},
      {"a deleted file with an indirect block", with([&](Inode& i) {
         deleted(i);
         i.flags = 0;
         // The three direct pointers alone would cover the 12,288 bytes; the non-zero slot 12 is
         // enough for the refusal.
         i.pointers = {100, 101, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5000};
       }),
       "unavailable: Historical indirect block map is not admitted"},
      {"a deleted file with no direct pointer", with([&](Inode& i) {
         deleted(i);
         i.flags = 0;
         // One zero keeps the list non-empty. An empty list would make record() write an extent
         // root although flags no longer announces one.
         i.pointers = {0};
       }),
       "unavailable: Deleted inode has no retained inline mapping"},
      {"a deleted file whose extents cover its size", with(deleted), "HistoricalInline"},
      {"a deleted file with a gap", with([&](Inode& i) {
         deleted(i);
         // Blocks 0 and 2 are mapped and block 1 is not, while the size needs all three.
         i.extents = {{0, 1, 100}, {2, 1, 102}};
       }),
       "unavailable: Historical inline layout has gaps or unwritten/preallocated blocks"},
      {"a deleted file with an unwritten extent", with([&](Inode& i) {
         deleted(i);
         // 32,769 is 32,768 + 1, one unwritten block at logical block 2. The extents span the
         // whole size, so the unwritten state alone causes the refusal.
         i.extents = {{0, 2, 100}, {2, 32'769, 102}};
       }),
       "unavailable: Historical inline layout has gaps or unwritten/preallocated blocks"},
      {"a deleted file with an extent past its size", with([&](Inode& i) {
         deleted(i);
         // Four blocks are 16,384 bytes against a size of 12,288; the fourth counts as
         // preallocated.
         i.extents = {{0, 4, 100}};
       }),
       "unavailable: Historical inline layout has gaps or unwritten/preallocated blocks"},
      {"a deleted file whose extents end early", with([&](Inode& i) {
         deleted(i);
         // Two blocks cover 8,192 of 12,288 bytes without a hole, so a missing tail has a reason
         // of its own, apart from the gap.
         i.extents = {{0, 2, 100}};
       }),
       "unavailable: Historical inline layout does not cover current recorded size"},
      {"a live sparse directory", with([](Inode& i) {
         i.kind = "Directory";
         i.extents = {{0, 1, 100}, {2, 1, 102}};
         // Two mapped blocks are 16 sectors, so i_blocks agrees with the extents and the hole at
         // block 1 decides. On a live directory that is an error, where a deleted file with the
         // same extents is merely unavailable.
         i.i_blocks = 16;
       }),
       "Invalid EXT layout: sparse or unwritten directory layout"},
  };
  for (const auto& c : cases) {
    Fake f;
    EXPECT_EQ(outcome(map(f, c.inode)), c.expected) << c.what;
  }
  // A deleted file's mapping is historical: no live consistency claim.
  Fake f;
  Inode d;
  deleted(d);
  auto m = map(f, d);
  ASSERT_TRUE(m);
  // The optional is empty rather than false, since false would itself be a statement about the
  // live allocation.
  EXPECT_FALSE(m->live_allocation_consistent.has_value());
}

TEST(ExtAdmission, IBlocksUnits) {
  std::vector<std::uint8_t> raw(256, 0);
  kld::base::put_le<std::uint32_t>(raw, 28, 24);
  EXPECT_EQ(*i_blocks_bytes(4096, 0, raw, 0), 24u * 512);
  EXPECT_EQ(*i_blocks_bytes(4096, RO_COMPAT_HUGE_FILE, raw, 0), 24u * 512);
  // Only the feature and the inode flag together switch the unit from sectors to filesystem
  // blocks: 24 units are then 98,304 bytes, not 12,288.
  EXPECT_EQ(*i_blocks_bytes(4096, RO_COMPAT_HUGE_FILE, raw, INODE_FLAG_HUGE_FILE), 24u * 4096);
  kld::base::put_le<std::uint16_t>(raw, 116, 2);
  // The field at 116 supplies bits 32 to 47 of the count: 2 * 2^32 + 24 = 8,589,934,616 sectors.
  EXPECT_EQ(*i_blocks_bytes(4096, RO_COMPAT_HUGE_FILE, raw, 0), ((2ull << 32) + 24) * 512);
  auto r = i_blocks_bytes(4096, 0, raw, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT layout: huge-file accounting without feature");
  // Clearing the high half leaves the inode flag as the sole cause of the next refusal, so each of
  // the two triggers is tested alone.
  kld::base::put_le<std::uint16_t>(raw, 116, 0);
  r = i_blocks_bytes(4096, 0, raw, INODE_FLAG_HUGE_FILE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT layout: huge-file accounting without feature");
  kld::base::put_le<std::uint32_t>(raw, 28, 0xFFFF'FFFF);
  kld::base::put_le<std::uint16_t>(raw, 116, 0xFFFF);
  // 48 bits of blocks of at most 64 KiB fit; the product is still checked.
  EXPECT_TRUE(i_blocks_bytes(65'536, RO_COMPAT_HUGE_FILE, raw, INODE_FLAG_HUGE_FILE));
  // The count is now 2^48 - 1. Times 2^16 it stays just below 2^64; times 2^20 it needs 68 bits
  // and must be refused instead of wrapping.
  r = i_blocks_bytes(1u << 20, RO_COMPAT_HUGE_FILE, raw, INODE_FLAG_HUGE_FILE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT layout: i_blocks byte count overflow");
}

ExtResult<ExtObservationSet> observe(const std::string& image, std::uint32_t inode) {
  auto src = open_fixture(image);
  return build_ext_observations(*src, 0, 3, inode, never_stop());
}

TEST(ExtAdmission, FixtureInodes) {
  auto root = observe("layout-ext4.img", 2);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->mapping->status, ExtProvenanceStatus::ResolvedMetadata);
  EXPECT_EQ(root->mapping->provenance, ExtMappingProvenance::LiveAllocated);
  auto lost = observe("layout-ext4.img", 11);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->mapping->status, ExtProvenanceStatus::ResolvedMetadata);
  auto reserved = observe("layout-ext4.img", 7);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->mapping->reason, "Reserved system inode is not a file layout candidate");

  // The journal only through its own admission, and only inode 8.
  auto src = open_fixture("layout-ext4.img");
  auto set = build_ext_observations(*src, 0, 3, 8, never_stop());
  ASSERT_TRUE(set);
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  ASSERT_TRUE(groups);
  // A span does not own its bytes, so set has to outlive each of the inputs that carry this seed.
  std::optional<std::span<const std::uint8_t>> seed(*set->group->block_bitmap);
  // The braces matter: a temporary bound to a reference member lives as long as the aggregate when
  // it is initialised with braces, but not with parentheses.
  const ExtMappingInputs journal{*src, never_stop(), **sb, *groups, 0, 0, seed, *set->inode, false};
  auto m = admit_journal_inode_layout(journal);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, ExtProvenanceStatus::ResolvedMetadata);
  EXPECT_FALSE(m->mapping_nodes.empty() && m->runs.empty());
  auto file = build_ext_observations(*src, 0, 3, 12, never_stop());
  ASSERT_TRUE(file);
  const ExtMappingInputs not_journal{*src, never_stop(), **sb,         *groups, 0,
                                     0,    seed,         *file->inode, false};
  auto refused = admit_journal_inode_layout(not_journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid EXT layout: internal journal inode not admitted");

  // A census must cover every group, and the inode's group must be in it.
  ExtBlockBitmaps census;
  // An empty census fails on its scope before the inode is considered; with one bitmap added, the
  // same inputs map.
  auto r = map_ext_inode_in_census(not_journal, census);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT layout: census bitmap scope");
  census.emplace_back(std::vector<std::uint8_t>(set->group->block_bitmap->begin(),
                                                set->group->block_bitmap->end()));
  r = map_ext_inode_in_census(not_journal, census);
  ASSERT_TRUE(r) << r.error().message();
  ExtInodeRecord outside = *file->inode;
  // in.group stays 0 and only the record's group changes, so the check goes by the record. Group 5
  // has no bitmap in a census of one.
  outside.group = 5;
  const ExtMappingInputs far{*src, never_stop(), **sb, *groups, 0, 0, seed, outside, false};
  r = map_ext_inode_in_census(far, census);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT layout: census selected group");
}

TEST(ExtAdmission, ObservationDigest) {
  ExtSuperblock sb;
  sb.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sb.block_count = 8192;
  sb.block_size = 1024;
  const std::vector<std::uint8_t> raw(128, 0x5A);
  // The bytes hashed, built here by hand.
  auto expected = [&](std::uint64_t base, std::string_view json) {
    std::vector<std::uint8_t> b;
    const std::string_view tag = "KLD EXT current observation v1";
    b.insert(b.end(), tag.begin(), tag.end());
    b.insert(b.end(), sb.uuid.begin(), sb.uuid.end());
    // The volume's base, block count and block size go in as 8 bytes each, lowest byte first; 8192
    // becomes 00 20 and six zero bytes. The inode number follows in 4 bytes. Any change of width
    // or order changes the digest.
    for (std::uint64_t v : {base, std::uint64_t{8192}, std::uint64_t{1024}})
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(12u >> (8 * i)));
    b.insert(b.end(), raw.begin(), raw.end());
    b.insert(b.end(), json.begin(), json.end());
    return kld::base::sha256_hex(b);
  };
  auto none = current_observation_digest(sb, 0, 12, raw, nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, expected(0, "[null,[]]"));
  // The paths are passed out of order and one holds a quote, so the digest matches only if they
  // are sorted and escaped before hashing.
  auto paths = current_observation_digest(sb, 0, 12, raw, nullptr, {"/b", "/a\"q"});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, expected(0, "[null,[\"/a\\\"q\",\"/b\"]]"));
  ExtInodeMapping m = unavailable_inode_mapping(ExtInodeRecord{}, "why");
  auto text = canonical_json([&](JsonOut& o) { write_json(o, m); });
  auto with_mapping = current_observation_digest(sb, 1'048'576, 12, raw, &m, {});
  ASSERT_TRUE(with_mapping);
  EXPECT_EQ(*with_mapping, expected(1'048'576, "[" + *text + ",[]]"));
  // Only the base differs here, which shows that the same inode seen at another position in the
  // source gets another identifier.
  EXPECT_NE(*with_mapping, *current_observation_digest(sb, 0, 12, raw, &m, {}));
  EXPECT_EQ(*with_mapping, *current_observation_digest(sb, 1'048'576, 12, raw, &m, {}));
}

}  // namespace
}  // namespace kld::engine::ext
