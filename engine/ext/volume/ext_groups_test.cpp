// Group descriptors and bitmaps on real volumes and on copies with a few
// descriptor, bitmap or superblock bytes changed by the test.
#include "engine/ext/volume/ext_groups.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::le_bytes;
using testing::never_stop;
using testing::open_fixture;
using testing::patched;
using testing::quoted;
using testing::run_tool;

// Keeps the image name beside the open source, so that tests can fetch raw bytes from the fixture
// file and patch them.
struct Volume {
  std::string image;
  zephrin::block::SharedSource source;
  ExtSuperblock sb;
};

// The superblock result has two layers, an error or an optional, and both must hold a value.
// EXPECT is used because ASSERT cannot return from a function with a result; after a failure sb
// keeps its default values.
Volume load(const std::string& image) {
  Volume v{image, open_fixture(image), {}};
  auto sb = read_ext_superblock(*v.source, never_stop());
  EXPECT_TRUE(sb && *sb) << image;
  if (sb && *sb) v.sb = **sb;
  return v;
}

// Byte position of a descriptor in the primary table, which starts one block after
// first_data_block; read_group_descriptors uses the same layout.
std::uint64_t descriptor_offset(const ExtSuperblock& sb, std::uint32_t group) {
  return (std::uint64_t{sb.first_data_block} + 1) * sb.block_size +
         std::uint64_t{group} * sb.descriptor_size;
}

// The volume with one descriptor changed (its checksum stored again).
zephrin::block::SharedSource with_descriptor(
    const Volume& v, std::uint32_t group, const std::function<void(std::vector<std::uint8_t>&)>& f,
    std::vector<zephrin::block::Patch> more = {}) {
  const std::uint64_t at = descriptor_offset(v.sb, group);
  auto d = file_bytes(fixture_path(v.image), at, v.sb.descriptor_size);
  f(d);
  // Storing a fresh checksum lets the walk get past the CRC test, so the error comes from the rule
  // that the edit breaks. The old checksum still in d does no harm, since the sum treats that
  // field as zeros.
  if (v.sb.metadata_csum()) {
    const auto crc = group_descriptor_checksum(v.sb, group, d, d.size());
    kld::base::put_le<std::uint16_t>(d, 0x1E, static_cast<std::uint16_t>(crc));
  }
  more.push_back({d, at});
  return patched(v.source, std::move(more));
}

template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t off, T v) {
  kld::base::put_le<T>(b, off, v);
}

// Success is turned into a marker text, so passing and failing cases can be compared as one
// string.
std::string error_of(const zephrin::block::BlockSource& src, const ExtSuperblock& sb) {
  auto g = read_group_descriptors(src, sb, never_stop());
  return g ? std::string("(read)") : g.error().message();
}

TEST(ExtGroups, SparseBackupsOfFiftyGroups) {
  const Volume v = load("ext2-50g.img");
  ASSERT_EQ(v.sb.groups, 50u);
  auto set = read_group_descriptors(*v.source, v.sb, never_stop());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->descriptors.size(), 50u);
  // dumpe2fs names every group that holds a superblock copy.
  auto dump = run_tool("dumpe2fs " + quoted(fixture_path(v.image)));
  // The test needs dumpe2fs to run; without its output there is nothing to compare against.
  ASSERT_TRUE(dump);
  // The tool prints a heading for each group with details on later lines, so current remembers the
  // last heading until a superblock line turns up.
  std::set<std::uint32_t> theirs;
  std::uint32_t current = 0;
  std::istringstream lines(*dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Group "))
      current = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
    if (line.find("superblock at") != std::string::npos) theirs.insert(current);
  }
  // Groups 0 and 1, then 3, 9, 27 from base 3, 5 and 25 from base 5, 7 and 49 from base 7, all
  // below 50.
  const std::set<std::uint32_t> expected = {0, 1, 3, 5, 7, 9, 25, 27, 49};
  EXPECT_EQ(theirs, expected);
  std::set<std::uint32_t> ours;
  for (std::uint32_t g = 0; g < 50; ++g) {
    if (group_has_backup(v.sb, g)) ours.insert(g);
    const std::uint64_t start = group_start_block(v.sb, g);
    // A copy spans the superblock, two descriptor blocks and 256 reserved ones.
    const bool reserved_at_start =
        std::any_of(set->reserved.begin(), set->reserved.end(), [&](const BlockRange& r) {
          return r.start == start && r.end == start + 1 + 2 + v.sb.reserved_descriptor_blocks;
        });
    // Tested in both directions: a group with a copy must have exactly this range, and a group
    // without one must not.
    EXPECT_EQ(reserved_at_start, expected.count(g) == 1) << g;
  }
  EXPECT_EQ(ours, expected);
  EXPECT_FALSE(ranges_overlap(set->reserved));
  EXPECT_TRUE(std::is_sorted(set->reserved.begin(), set->reserved.end()));
}

// Recomputes each stored checksum from the raw file bytes, then runs the reader over the same
// images, so the function and its use in the walk are both covered.
TEST(ExtGroups, DescriptorChecksumKeepsTheLowHalf) {
  for (const char* image : {"ext4-csum.img", "ext4-32bit.img", "ext4-csum-multi.img"}) {
    const Volume v = load(image);
    ASSERT_TRUE(v.sb.metadata_csum());
    for (std::uint32_t g = 0; g < v.sb.groups; ++g) {
      const auto d =
          file_bytes(fixture_path(image), descriptor_offset(v.sb, g), v.sb.descriptor_size);
      const std::uint32_t crc = group_descriptor_checksum(v.sb, g, d, d.size());
      // The stored value is little-endian, low byte at 0x1E.
      EXPECT_EQ(crc & 0xFFFF, d[0x1E] | (d[0x1F] << 8)) << image << " group " << g;
    }
    EXPECT_EQ(error_of(*v.source, v.sb), "(read)") << image;
  }
  // This image's superblock must still load; the fault shows up only when the descriptors are
  // walked.
  const Volume bad = load("fault-setbg.img");
  EXPECT_EQ(error_of(*bad.source, bad.sb), "Invalid EXT metadata: group descriptor CRC32C");
}

// The same altered checksum must be refused with wide descriptors and accepted with narrow ones,
// where just the low 16 bits are compared.
TEST(ExtGroups, BitmapChecksumWidthFollowsTheDescriptorSize) {
  for (const auto& [image, wide] :
       {std::pair{"ext4-csum.img", true}, std::pair{"ext4-32bit.img", false}}) {
    const Volume v = load(image);
    auto set = read_group_descriptors(*v.source, v.sb, never_stop());
    ASSERT_TRUE(set) << set.error().message();
    const ExtGroupDescriptor& d = set->descriptors[0];
    // The unaltered checksum must pass first, so that a refusal below can be put down to the
    // flipped bit 16.
    auto ok = read_allocation_bitmap(*v.source, v.sb, d.block_bitmap, v.sb.blocks_per_group,
                                     blocks_in_group(v.sb, 0), d.block_bitmap_checksum,
                                     d.free_blocks, never_stop());
    EXPECT_TRUE(ok) << image;
    // Differs from the CRC only in its high half.
    auto r = read_allocation_bitmap(*v.source, v.sb, d.block_bitmap, v.sb.blocks_per_group,
                                    blocks_in_group(v.sb, 0), d.block_bitmap_checksum ^ 0x10000,
                                    d.free_blocks, never_stop());
    EXPECT_EQ(r.has_value(), !wide) << image;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid EXT metadata: allocation bitmap CRC32C");
    }
  }
}

TEST(ExtGroups, DescriptorRuleTable) {
  const Volume ext2 = load("ext2-50g.img");
  const Volume ext4 = load("ext4-csum.img");
  const Volume multi = load("ext4-csum-multi.img");
  // The end of group 3 is the start of group 4, as ranges are half-open.
  const std::uint64_t ext2_g3_end = group_start_block(ext2.sb, 4);
  const std::uint64_t itable_blocks =
      (std::uint64_t{ext2.sb.inodes_per_group} * ext2.sb.inode_size) / ext2.sb.block_size;
  struct Case {
    const char* what;
    // A reference, so the volumes must be declared before the table and outlive it.
    const Volume& v;
    std::uint32_t group;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    std::string_view reason;  // empty: the walk passes
  };
  // Each row edits one descriptor and names the first rule that should refuse it. Several rules
  // share one message, so the row's text tells which of them is meant. The overlap row needs every
  // descriptor to pass by itself, because overlaps are looked for after the walk.
  const Case cases[] = {
      {"group 0 block-uninitialised under metadata_csum", ext4, 0,
       [](auto& d) { put<std::uint16_t>(d, 0x12, 0x2 | 0x4); }, "group flags or counters"},
      {"unknown flag", ext4, 0, [](auto& d) { put<std::uint16_t>(d, 0x12, 0x8); },
       "group flags or counters"},
      {"uninitialised flag without metadata_csum", ext2, 1,
       [](auto& d) { put<std::uint16_t>(d, 0x12, 0x2); }, "group flags or counters"},
      {"inode-uninitialised with an inode in use", multi, 2,
       [](auto& d) {
         // One free inode fewer than the group has means one in use, which contradicts the
         // inode-uninitialised flag.
         put<std::uint16_t>(d, 0x0E, static_cast<std::uint16_t>((d[0x0E] | (d[0x0F] << 8)) - 1));
       },
       "group flags or counters"},
      {"more free blocks than blocks", ext2, 2, [](auto& d) { put<std::uint16_t>(d, 0x0C, 1025); },
       "group flags or counters"},
      {"more used directories than used inodes", ext2, 45,
       [](auto& d) { put<std::uint16_t>(d, 0x10, 1); }, "group flags or counters"},
      {"inode table ends exactly at its group's end", ext2, 3,
       [&](auto& d) {
         // The table's end equals the group's end, the largest value the bound accepts; the next
         // row goes one block past it.
         put<std::uint32_t>(d, 0x08, static_cast<std::uint32_t>(ext2_g3_end - itable_blocks));
       },
       ""},
      {"inode table one block further", ext2, 3,
       [&](auto& d) {
         put<std::uint32_t>(d, 0x08, static_cast<std::uint32_t>(ext2_g3_end - itable_blocks + 1));
       },
       "metadata range outside filesystem"},
      {"block bitmap in the group before", ext2, 3,
       [&](auto& d) {
         // One block before group 3. It is refused because the groups of this image are not joined
         // into larger flex groups.
         put<std::uint32_t>(d, 0x00, static_cast<std::uint32_t>(group_start_block(ext2.sb, 3) - 1));
       },
       "group metadata outside its group/flex group"},
      {"inode bitmap on the block bitmap", ext2, 2,
       [](auto& d) { std::copy(d.begin(), d.begin() + 4, d.begin() + 4); },
       "overlapping reserved metadata ranges"},
  };
  for (const auto& c : cases) {
    auto src = with_descriptor(c.v, c.group, c.patch);
    // The superblock passed to the walk is the unpatched one, so the descriptor edit is the sole
    // difference.
    const std::string expected =
        c.reason.empty() ? std::string("(read)") : "Invalid EXT metadata: " + std::string(c.reason);
    EXPECT_EQ(error_of(*src, c.v.sb), expected) << c.what;
  }
  // The superblock's free count must be the descriptors' sum.
  auto sb = ext2.sb;
  // The volume stays as it is and just the expected total moves. The copy is reset before the
  // inode count is changed, so each counter is shown to matter by itself.
  sb.free_blocks += 1;
  EXPECT_EQ(error_of(*ext2.source, sb), "Invalid EXT metadata: superblock/group counter mismatch");
  sb = ext2.sb;
  sb.free_inodes -= 1;
  EXPECT_EQ(error_of(*ext2.source, sb), "Invalid EXT metadata: superblock/group counter mismatch");
  // A closed feature gate is refused before anything is read.
  const Volume big = load("ext4-8k.img");
  EXPECT_EQ(error_of(*big.source, big.sb), "EXT metadata feature gate is closed");
}

TEST(ExtGroups, RangesOverlap) {
  // [10, 12) stops before block 12, so the first pair shares nothing, while the second pair shares
  // block 11.
  const std::vector<BlockRange> touching = {{10, 12}, {12, 13}};
  const std::vector<BlockRange> overlapping = {{10, 12}, {11, 13}};
  EXPECT_FALSE(ranges_overlap(touching));
  EXPECT_TRUE(ranges_overlap(overlapping));
  EXPECT_FALSE(ranges_overlap({}));
}

// Clears one bit at a time and checks that the matching rule reports it. The image has no
// metadata_csum, so no bitmap checksum gets in the way of the edits.
TEST(ExtGroups, BitmapPaddingAndReservedBits) {
  const Volume v = load("ext2-50g.img");
  auto set = read_group_descriptors(*v.source, v.sb, never_stop());
  ASSERT_TRUE(set);
  // The last group is shorter than a full group; its padding bits are set.
  const std::uint32_t last = v.sb.groups - 1;
  // Guards the premise: a full last group would have no padding bits to test.
  ASSERT_LT(blocks_in_group(v.sb, last), v.sb.blocks_per_group);
  // The untouched group must pass, so the failure below comes from the cleared bit.
  auto obs =
      observe_group(*v.source, v.sb, last, set->descriptors[last], set->reserved, never_stop());
  ASSERT_TRUE(obs) << obs.error().message();
  const ExtGroupDescriptor& d = set->descriptors[last];
  // Byte that holds the last bit of a full group. With 1024 blocks per group, bit 1023 lies in
  // byte 127 as bit 7, the one that the mask 0x7F clears.
  const std::uint64_t pad_byte = d.block_bitmap * v.sb.block_size + (v.sb.blocks_per_group - 1) / 8;
  auto byte = file_bytes(fixture_path(v.image), pad_byte, 1);
  byte[0] &= 0x7F;  // the group's very last padding bit
  auto src = patched(v.source, {{byte, pad_byte}});
  // The descriptor is passed unchanged: padding is not part of the free count, so the count still
  // agrees and the padding rule alone fails.
  auto r = observe_group(*src, v.sb, last, d, set->reserved, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: allocation bitmap counters or padding");

  // A reserved block marked free, with the counts made to agree.
  const ExtGroupDescriptor& d0 = set->descriptors[0];
  const std::uint64_t bit = d0.block_bitmap - group_start_block(v.sb, 0);  // the bitmap's own block
  const std::uint64_t at = d0.block_bitmap * v.sb.block_size + bit / 8;
  auto b = file_bytes(fixture_path(v.image), at, 1);
  // Clears the bit by which the bitmap marks its own block as used; that block is on the reserved
  // list.
  b[0] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  auto fewer = d0;
  // One more free block matches the cleared bit. Without this the free-count test would fail first
  // and the reserved-block test would not be reached.
  fewer.free_blocks += 1;
  src = patched(v.source, {{b, at}});
  r = observe_group(*src, v.sb, 0, fewer, set->reserved, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: reserved metadata marked free");

  // The root inode marked free.
  const std::uint64_t iat = d0.inode_bitmap * v.sb.block_size;
  auto ib = file_bytes(fixture_path(v.image), iat, 1);
  // Bits count from inode 1, so inode 2 is bit 1 and the mask 0xFD clears it.
  ib[0] &= 0xFD;  // inode 2
  fewer = d0;
  // Raised for the same reason as the block count above: the bitmap must pass its own checks
  // before the reserved inodes are looked at.
  fewer.free_inodes += 1;
  src = patched(v.source, {{ib, iat}});
  r = observe_group(*src, v.sb, 0, fewer, set->reserved, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: reserved/root inode marked free");
}

// An unread bitmap must be told apart from a verified one: no bytes, no count, and the state
// Unverified although the volume has checksums.
TEST(ExtGroups, UninitialisedGroupsHaveNoBitmaps) {
  const Volume v = load("ext4-csum-multi.img");
  auto set = read_group_descriptors(*v.source, v.sb, never_stop());
  ASSERT_TRUE(set) << set.error().message();
  // The premise taken from the fixture; without this flag the bitmap would be read and the
  // expectations below would not apply.
  ASSERT_TRUE(set->descriptors[1].flags & BG_BLOCK_UNINIT);
  auto o = observe_group(*v.source, v.sb, 1, set->descriptors[1], set->reserved, never_stop());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->block_bitmap_read);
  EXPECT_FALSE(o->block_bitmap);
  EXPECT_FALSE(o->bitmap_free_blocks);
  EXPECT_EQ(o->block_bitmap_checksum, ExtChecksumState::Unverified);
  EXPECT_FALSE(o->inode_bitmap_read);
  EXPECT_EQ(o->inode_bitmap_checksum, ExtChecksumState::Unverified);
  // Group 0 is the contrast, since the descriptor walk refuses uninitialised flags there and both
  // of its bitmaps get read.
  o = observe_group(*v.source, v.sb, 0, set->descriptors[0], set->reserved, never_stop());
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->block_bitmap_read);
  EXPECT_EQ(o->block_bitmap_checksum, ExtChecksumState::Verified);
  EXPECT_EQ(o->inode_bitmap_checksum, ExtChecksumState::Verified);
}

// A stop request must end the descriptor walk partway and come back as the stop error. The 20
// descriptors allowed are fewer than the image's 50, so the loop cannot finish first. A change in
// how often the table read checks for a stop shifts the budget.
TEST(ExtGroups, StopCheckBetweenDescriptors) {
  const Volume v = load("ext2-50g.img");
  // Three checks inside the table read, then one per descriptor.
  testing::CountingStop stop{0, 3 + 20};
  auto r = read_group_descriptors(*v.source, v.sb, stop.check());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), EXT_STOP_TEXT);
}

}  // namespace
}  // namespace kld::engine::ext
