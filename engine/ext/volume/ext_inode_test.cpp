// Inode slots: the decode rules on slots built by the test, checksums of the
// slots mke2fs wrote, and the inode-table page cache.
#include "engine/ext/volume/ext_inode.h"

#include <gtest/gtest.h>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::json_text_of;
using testing::never_stop;
using testing::open_fixture;
using testing::SparseSource;

// Bundles an opened image with the superblock and group descriptors read from it, which is what
// the decode functions need.
struct Volume {
  zephrin::block::SharedSource source;
  ExtSuperblock sb;
  ExtGroupSet groups;
};

Volume load(const std::string& image) {
  Volume v{open_fixture(image), {}, {}};
  auto sb = read_ext_superblock(*v.source, never_stop());
  // The result wraps an optional, so both layers must be present. EXPECT is used because the
  // ASSERT macros need a function that returns void.
  EXPECT_TRUE(sb && *sb) << image;
  v.sb = **sb;
  auto g = read_group_descriptors(*v.source, v.sb, never_stop());
  // The streamed operands are evaluated only when the expectation fails, so error() is not called
  // on a good result.
  EXPECT_TRUE(g) << image << ": " << g.error().message();
  v.groups = std::move(*g);
  return v;
}

// A 256-byte slot with the fields the decode reads.
struct Slot {
  // The defaults describe a valid live regular file of 100 bytes with one link, so a test states
  // only the fields it changes.
  std::uint16_t mode = 0x81A4;
  std::uint32_t size_lo = 100, size_hi = 0;
  std::uint32_t dtime = 0;
  std::uint16_t links = 1;
  std::uint32_t flags = 0;
  std::uint32_t generation = 7;
  std::uint16_t extra = 32;
  std::uint16_t extent_max = 4;
  // Writes the fields at the offsets the decoder reads. The checksum fields are not filled in, so
  // these slots suit images without metadata checksums.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(256);
    kld::base::put_le<std::uint16_t>(b, 0, mode);
    kld::base::put_le<std::uint32_t>(b, 4, size_lo);
    kld::base::put_le<std::uint32_t>(b, 16, 1234);
    kld::base::put_le<std::uint32_t>(b, 20, dtime);
    kld::base::put_le<std::uint16_t>(b, 26, links);
    kld::base::put_le<std::uint32_t>(b, 32, flags);
    // An extent header with one entry and depth zero is present in every slot, but the decoder
    // looks at it only when the extent flag is set.
    kld::base::put_le<std::uint16_t>(b, 40, 0xF30A);
    kld::base::put_le<std::uint16_t>(b, 42, 1);
    kld::base::put_le<std::uint16_t>(b, 44, extent_max);
    kld::base::put_le<std::uint32_t>(b, 100, generation);
    kld::base::put_le<std::uint32_t>(b, 108, size_hi);
    kld::base::put_le<std::uint16_t>(b, 128, extra);
    return b;
  }
};

// Decodes a hand-made slot as if it stood at the given inode number. Passing the slot means the
// image's own table is not read, while the image still supplies the geometry and feature flags.
ExtResult<ExtInodeRecord> decode_slot(const Volume& v, std::uint32_t number, bool allocated,
                                      const std::vector<std::uint8_t>& slot) {
  std::vector<std::uint8_t> bitmap(v.sb.block_size, 0);
  const std::uint32_t index = (number - 1) % v.sb.inodes_per_group;
  // Marks just this inode in an otherwise clear bitmap. With 256 inodes per group, number 300 has
  // index 43, which is bit 3 of byte 5.
  if (allocated) bitmap[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  const std::uint32_t g = (number - 1) / v.sb.inodes_per_group;
  return decode_ext_inode(*v.source, v.sb, number, v.groups.descriptors[g],
                          std::span<const std::uint8_t>(bitmap), 0, never_stop(),
                          std::span<const std::uint8_t>(slot));
}

// Folds success and failure into one string, so a table row can compare either with a single
// expectation.
std::string outcome(const ExtResult<ExtInodeRecord>& r) {
  return r ? std::string("(decoded)") : r.error().message();
}

// Each row departs from a valid slot in one respect, so the reason it expects points to one rule
// of the decoder.
TEST(ExtInode, DecodeRuleTable) {
  const Volume ext2 = load("ext2-50g.img");  // no metadata_csum, no extents
  const Volume ext4 = load("ext4-nocsum.img");
  struct Case {
    const char* what;
    // Held by reference, so the loaded volumes must outlive the table; both are locals of this
    // test.
    const Volume& v;
    std::uint32_t number;
    bool allocated;
    Slot slot;
    // An empty reason means that the slot must decode.
    std::string_view reason;
  };
  auto with = [](auto f) {
    Slot s;
    f(s);
    return s;
  };
  // Inode 2 appears twice to show that the directory rule binds it only while allocated. Mode
  // 0x31A4 has 3 in its top four bits, which maps to no type; extra size 30 fails the
  // multiple-of-4 rule and 132 exceeds the 128 bytes left.
  const Case cases[] = {
      {"allocated regular file", ext2, 20, true, Slot{}, ""},
      {"inode 2 allocated as a regular file", ext2, 2, true, Slot{}, "allocated inode type"},
      {"inode 2 free as a regular file", ext2, 2, false, Slot{}, ""},
      {"allocated of no known type", ext2, 20, true, with([](Slot& s) { s.mode = 0x31A4; }),
       "allocated inode type"},
      {"allocated with no link", ext2, 20, true, with([](Slot& s) { s.links = 0; }),
       "allocated inode deletion/link conflict"},
      {"allocated with a deletion time", ext2, 20, true, with([](Slot& s) { s.dtime = 99; }),
       "allocated inode deletion/link conflict"},
      {"extra size not a multiple of 4", ext2, 20, true, with([](Slot& s) { s.extra = 30; }),
       "inode extra size"},
      {"extra size beyond the slot", ext2, 20, true, with([](Slot& s) { s.extra = 132; }),
       "inode extra size"},
      {"extent flag without the feature", ext2, 20, true, with([](Slot& s) { s.flags = 0x80000; }),
       "inode extent flag without filesystem feature"},
      {"extent root of capacity 5", ext4, 20, true, with([](Slot& s) {
         s.flags = 0x80000;
         // The single entry is still within the capacity of 5, so the upper limit of 4 is what
         // refuses this root.
         s.extent_max = 5;
       }),
       "inline extent root header"},
      {"free slot with a broken extent root", ext4, 20, false, with([](Slot& s) {
         s.flags = 0x80000;
         // One entry now exceeds a capacity of zero. The slot is free, which shows that the header
         // is checked regardless of allocation.
         s.extent_max = 0;
       }),
       "inline extent root header"},
  };
  for (const auto& c : cases) {
    auto r = decode_slot(c.v, c.number, c.allocated, c.slot.bytes());
    const std::string expected = c.reason.empty()
                                     ? std::string("(decoded)")
                                     : "Invalid EXT metadata: " + std::string(c.reason);
    EXPECT_EQ(outcome(r), expected) << c.what;
  }
  // The image has 256-byte inodes, so a 128-byte slot fails on its length before its zeros are
  // considered.
  std::vector<std::uint8_t> short_slot(128);
  EXPECT_EQ(outcome(decode_slot(ext2, 20, true, short_slot)),
            "Invalid EXT metadata: inode page slot length");
}

// Covers the outcomes short of a full decode, then the conditions for a deletion claim. A zeroed
// slot gives an empty record when free and an error when allocated.
TEST(ExtInode, EmptyUnknownAndDeletedSlots) {
  const Volume v = load("ext2-50g.img");
  const std::vector<std::uint8_t> zeros(256, 0);
  auto r = decode_slot(v, 300, false, zeros);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty);
  EXPECT_EQ(r->checksum, ExtChecksumState::Unverified);
  EXPECT_EQ(r->allocation, ExtAllocationState::Free);
  // One expectation covers all the optional fields: a single one being set would make the
  // expression true.
  EXPECT_FALSE(r->mode || r->kind || r->generation || r->links || r->logical_bytes ||
               r->deletion_time || r->modified_time || r->flags || r->layout_hint || r->raw);
  EXPECT_EQ(outcome(decode_slot(v, 300, true, zeros)),
            "Invalid EXT metadata: allocated inode is empty");

  // Without a bitmap nothing is read and nothing is decoded.
  SparseSource empty(std::uint64_t{1} << 30);
  // No slot is passed, so any attempt to decode would have to read the source, and its read
  // counter would show it.
  r = decode_ext_inode(empty, v.sb, 300, v.groups.descriptors[1], std::nullopt, 4096, never_stop());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(empty.reads, 0u);
  EXPECT_EQ(r->allocation, ExtAllocationState::Unknown);
  EXPECT_EQ(r->checksum, ExtChecksumState::Unverified);
  EXPECT_FALSE(r->empty);
  EXPECT_FALSE(r->mode);
  // Inode 300 is entry 43 of group 1; entries take 256 bytes and blocks 1024. The view base of
  // 4096 must appear in the source offset and not in the volume offset.
  const std::uint64_t vol = v.groups.descriptors[1].inode_table * 1024 + 43 * 256;
  EXPECT_EQ(r->volume_offset, std::to_string(vol));
  EXPECT_EQ(r->source_offset, std::to_string(vol + 4096));
  EXPECT_EQ(r->group, 1u);

  Slot deleted;
  deleted.mode = 0x81A4;
  deleted.dtime = 1700000000;
  deleted.links = 0;
  r = decode_slot(v, 300, false, deleted.bytes());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->deleted_metadata_claim);
  EXPECT_EQ(r->deletion_time, 1700000000u);
  // Only the link count changes, which isolates it as the condition that withdraws the claim; the
  // free slot still decodes.
  deleted.links = 1;
  r = decode_slot(v, 300, false, deleted.bytes());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->deleted_metadata_claim);
}

// Runs the same slots through a fresh decode and through one reused record, and requires equal
// results. A field left over from the preceding slot would show up as a difference.
TEST(ExtInode, ReusedRecordKeepsNothingOfTheLastSlot) {
  const Volume v = load("ext2-50g.img");
  Slot dir;
  dir.mode = 0x41ED;
  Slot deleted;
  deleted.dtime = 1700000000;
  deleted.links = 0;
  const std::vector<std::uint8_t> zeros(256, 0);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> slot;
    // allocated sets the inode's bit, while bitmap says whether the decoder is given a bitmap at
    // all.
    bool allocated, bitmap;
  };
  // Each slot follows one that set fields it must not inherit.
  const std::vector<Case> cases = {
      {"live file", Slot{}.bytes(), true, true},
      {"free zeros", zeros, false, true},
      {"directory", dir.bytes(), true, true},
      {"no bitmap", Slot{}.bytes(), true, false},
      {"deleted", deleted.bytes(), false, true},
      {"live again", Slot{}.bytes(), true, true},
      {"bad size", std::vector<std::uint8_t>(100), true, true},
      {"after an error", zeros, false, true},
  };
  const std::uint32_t index = (300 - 1) % v.sb.inodes_per_group;
  ExtInodeRecord reused;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bitmap(v.sb.block_size, 0);
    if (c.allocated) bitmap[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
    std::optional<std::span<const std::uint8_t>> map;
    if (c.bitmap) map = std::span<const std::uint8_t>(bitmap);
    const auto& desc = v.groups.descriptors[(300 - 1) / v.sb.inodes_per_group];
    auto fresh = decode_ext_inode(*v.source, v.sb, 300, desc, map, 512, never_stop(),
                                  std::span<const std::uint8_t>(c.slot));
    auto into =
        decode_ext_inode_into(reused, *v.source, v.sb, 300, desc, map, 512, never_stop(), c.slot);
    ASSERT_EQ(fresh.has_value(), into.has_value()) << c.what;
    if (!fresh) {
      EXPECT_EQ(fresh.error().message(), into.error().message()) << c.what;
      // The record is unspecified after an error, so it is not compared; the next row must still
      // start cleanly from it.
      continue;
    }
    EXPECT_EQ(json_text_of(reused), json_text_of(*fresh)) << c.what;
    // The JSON form leaves out the slot bytes, so they are compared separately.
    EXPECT_EQ(reused.raw, fresh->raw) << c.what;
  }
}

TEST(ExtInode, SizesAndLayoutHints) {
  const Volume v = load("ext2-50g.img");
  Slot big;
  big.size_lo = 705'032'704;  // 5,000,000,000 = 1 << 32 | 705,032,704
  big.size_hi = 1;
  auto r = decode_slot(v, 20, true, big.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logical_bytes, "5000000000");
  EXPECT_EQ(r->kind, "Regular file");
  big.mode = 0x41ED;  // a directory with the same two words
  r = decode_slot(v, 20, true, big.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logical_bytes, "705032704");

  // The symlink rows straddle the limit at 60 and 61 bytes, and a 10-byte regular file shows that
  // small size alone does not give the symlink hint. The remaining rows set the unsupported flags
  // one bit at a time.
  struct Hint {
    std::uint16_t mode;
    std::uint32_t size, flags;
    std::string_view hint;
  } hints[] = {
      {0xA1FF, 60, 0, "Possible inline symlink (not read)"},
      {0xA1FF, 61, 0, "Legacy block map (not traversed)"},
      {0x81A4, 10, 0, "Legacy block map (not traversed)"},
      {0x81A4, 10, 0x4, "Unsupported inode encoding"},
      {0x81A4, 10, 0x800, "Unsupported inode encoding"},
      {0x81A4, 10, 0x10000000, "Unsupported inode encoding"},
      {0x81A4, 10, 0x40000000, "Unsupported inode encoding"},
  };
  for (const auto& h : hints) {
    Slot s;
    s.mode = h.mode;
    s.size_lo = h.size;
    s.flags = h.flags;
    r = decode_slot(v, 20, true, s.bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layout_hint, h.hint) << h.mode << " " << h.size << " " << h.flags;
    // The record keeps flags as text padded to eight hexadecimal digits, so 0x4 becomes
    // 0x00000004.
    EXPECT_EQ(r->flags, fmt::format("0x{:08x}", h.flags));
  }
  // The extent flag needs an image whose superblock has the feature; on the ext2 image the same
  // slot would be an error.
  const Volume ext4 = load("ext4-nocsum.img");
  Slot ex;
  ex.flags = 0x80000;
  r = decode_slot(ext4, 20, true, ex.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->layout_hint, "Extent root header only");
}

// Uses slots as they lie in the images, with no slot argument, so the decoder reads the table
// itself and the stored checksums are genuine ones.
TEST(ExtInode, ChecksumsOfRealSlots) {
  for (const char* image : {"ext4-csum.img", "ext4-i128.img"}) {
    const Volume v = load(image);
    auto group =
        observe_group(*v.source, v.sb, 0, v.groups.descriptors[0], v.groups.reserved, never_stop());
    ASSERT_TRUE(group);
    std::uint32_t decoded = 0;
    for (std::uint32_t n = v.sb.first_non_reserved_inode; n < 64; ++n) {
      auto r =
          decode_ext_inode(*v.source, v.sb, n, v.groups.descriptors[0],
                           std::span<const std::uint8_t>(*group->inode_bitmap), 0, never_stop());
      ASSERT_TRUE(r) << image << " inode " << n << ": " << r.error().message();
      // Free slots may be empty and then have no checksum state to compare.
      if (r->allocation != ExtAllocationState::Allocated) continue;
      EXPECT_EQ(r->checksum, ExtChecksumState::Verified) << image << " inode " << n;
      ++decoded;
      // A copy, because one bit of it is flipped below to prove that the comparison can fail.
      auto slot = *r->raw;
      // Little-endian extra size from bytes 128 and 129; a 128-byte slot ends before them and
      // counts as zero.
      const std::uint32_t extra = v.sb.inode_size > 128 ? slot[128] | (slot[129] << 8) : 0;
      EXPECT_TRUE(inode_checksum_matches(v.sb, n, slot, extra));
      // With an extra area of 4 bytes or more the high half takes part.
      slot[v.sb.inode_size > 128 ? 130 : 124] ^= 0x01;
      EXPECT_FALSE(inode_checksum_matches(v.sb, n, slot, extra)) << image;
    }
    // Guards against the loop passing because it found hardly any allocated inode to check.
    EXPECT_GT(decoded, 5u) << image;
  }
}

// Walks a whole group in index order and compares every slot with the bytes of the image file,
// read without the cache.
TEST(ExtInode, PageCacheReadsEachPageOnce) {
  const Volume v = load("ext4-nocsum.img");
  const ExtGroupDescriptor& d = v.groups.descriptors[0];
  InodePageCache cache;
  std::uint32_t pages = 0;
  const std::uint64_t count = inodes_in_group(v.sb, 0);
  testing::CountingStop stop;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto slot = read_inode_table_slot(cache, *v.source, v.sb, d, 0, i, pages, stop.check());
    ASSERT_TRUE(slot) << i << ": " << slot.error().message();
    EXPECT_EQ(slot->size(), v.sb.inode_size);
    const auto expected =
        file_bytes(fixture_path("ext4-nocsum.img"),
                   d.inode_table * v.sb.block_size + i * v.sb.inode_size, v.sb.inode_size);
    ASSERT_TRUE(std::equal(slot->begin(), slot->end(), expected.begin())) << i;
  }
  // Rounds up to whole pages: 1,000 inodes of 256 bytes would take 256,000 bytes, or 4 pages. A
  // higher count would mean a page was read twice.
  EXPECT_EQ(pages, (count * v.sb.inode_size + 65'535) / 65'536);

  // The index equal to the count is the first one past the end.
  auto r = read_inode_table_slot(cache, *v.source, v.sb, d, 0, count, pages, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT provider: inode page slot bounds");
  // A page already held costs nothing; the 1,025th page read is refused.
  pages = INODE_PAGE_BUDGET;
  // The last slot lies in the page still cached from the walk, so the spent budget does not
  // matter; index 0 needs another page and is refused.
  EXPECT_TRUE(read_inode_table_slot(cache, *v.source, v.sb, d, 0, count - 1, pages, never_stop()));
  r = read_inode_table_slot(cache, *v.source, v.sb, d, 0, 0, pages, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EXT provider budget reached: inode table pages");
  // A table that cannot hold its inodes.
  auto small = d;
  // One block is too small for the group's inodes, so even index 0 fails, before any page is read.
  small.inode_table_blocks = 1;
  InodePageCache fresh;
  pages = 0;
  r = read_inode_table_slot(fresh, *v.source, v.sb, small, 0, 0, pages, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT provider: inode page table size");
}

// Fixes the exact text, including key order and which numbers are quoted. Mode 33188 is 0x81A4 in
// decimal.
TEST(ExtInode, JsonForm) {
  const Volume v = load("ext2-50g.img");
  Slot s;
  auto r = decode_slot(v, 20, true, s.bytes());
  ASSERT_TRUE(r);
  auto text = canonical_json([&](JsonOut& o) { write_json(o, *r); });
  ASSERT_TRUE(text);
  // Inode 20 is entry 19 of group 0. The view base is zero here, so both offsets are equal.
  const std::uint64_t vol = v.groups.descriptors[0].inode_table * 1024 + 19 * 256;
  EXPECT_EQ(*text,
            "{\"number\":20,\"group\":0,\"volume_offset\":\"" + std::to_string(vol) +
                "\",\"source_offset\":\"" + std::to_string(vol) +
                "\",\"allocation\":\"Allocated\",\"checksum\":\"NotPresent\",\"empty\":false,"
                "\"mode\":33188,\"kind\":\"Regular file\",\"generation\":7,\"links\":1,"
                "\"logical_bytes\":\"100\",\"deletion_time\":0,\"modified_time\":1234,"
                "\"flags\":\"0x00000000\",\"layout_hint\":\"Legacy block map (not "
                "traversed)\",\"deleted_metadata_claim\":false}");
  auto empty = decode_slot(v, 300, false, std::vector<std::uint8_t>(256, 0));
  ASSERT_TRUE(empty);
  text = canonical_json([&](JsonOut& o) { write_json(o, *empty); });
  ASSERT_TRUE(text);
  // Fields without a value must appear as null and not be left out.
  EXPECT_NE(text->find("\"empty\":true,\"mode\":null,\"kind\":null,\"generation\":null"),
            std::string::npos);
}

}  // namespace
}  // namespace kld::engine::ext
