// The superblock parse on real volumes and on patched copies of their
// superblocks: the reason table, the limitation texts, flavour and cleanness,
// the JSON form and the prober.
#include "engine/ext/volume/ext_superblock.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;
using testing::SparseSource;

// Skips the first 1,024 bytes of the image, where the superblock does not yet start. Each call
// returns a fresh buffer, so a test may patch it freely.
std::vector<std::uint8_t> fixture_superblock(const std::string& image) {
  return file_bytes(fixture_path(image), 1024, 1024);
}

void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  kld::base::put_le<std::uint32_t>(b, off, v);
}
void put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) {
  kld::base::put_le<std::uint16_t>(b, off, v);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t off) {
  // The top byte is widened before its shift because it would otherwise promote to a signed int,
  // and a value of 0x80 or more would reach the sign bit.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (std::uint32_t{b[off + 3]} << 24);
}
// Stores the superblock checksum again after a patch (metadata_csum volumes).
void reseal(std::vector<std::uint8_t>& b) {
  // Must come after the last patch, since it covers the bytes before 0x3FC. Without it a patched
  // metadata_csum superblock stops at the CRC check and never reaches the field under test.
  put32(b, 0x3FC, ext_crc32c(std::span<const std::uint8_t>(b).first(0x3FC), ~0u));
}

// The default view of 1 TiB is far larger than the volumes used here, so the length check stays
// out of the way unless a test passes its own size.
ExtResult<ExtSuperblock> parse(const std::vector<std::uint8_t>& b,
                               std::uint64_t view = std::uint64_t{1} << 40) {
  return parse_ext_superblock(b, view);
}

std::string reason(const ExtResult<ExtSuperblock>& r) {
  // An unexpected success becomes a visible "(parsed)", so the comparison fails with a readable
  // text and never asks a successful result for its error.
  return r ? std::string("(parsed)") : r.error().message();
}

TEST(ExtSuperblock, RealVolumesParse) {
  for (const char* image : {"ext2-50g.img", "ext3.img", "ext4-csum.img", "ext4-nocsum.img",
                            "ext4-32bit.img", "ext4-i128.img", "ext2-rev0.img"}) {
    auto src = open_fixture(image);
    ASSERT_TRUE(src);
    auto sb = read_ext_superblock(*src, never_stop());
    ASSERT_TRUE(sb) << image << ": " << sb.error().message();
    // The outer result says the read and parse did not fail; the inner optional says a superblock
    // was found. Both must hold before the fields are examined.
    ASSERT_TRUE(*sb) << image;
    EXPECT_TRUE((*sb)->metadata_supported) << image;
    EXPECT_TRUE((*sb)->unsupported.empty()) << image;
    EXPECT_TRUE((*sb)->clean) << image;
  }
}

// Each case patches one valid superblock just far enough to trip a single check. The parser
// returns at its first failure, so a patch must leave the earlier checks satisfied or a different
// reason would appear.
TEST(ExtSuperblock, ReasonTable) {
  const auto ext2 = fixture_superblock("ext2-50g.img");  // no metadata_csum
  const auto ext4 = fixture_superblock("ext4-csum.img");
  struct Case {
    const char* what;
    // A reference to one of the two buffers above, which outlive the table. The loop copies it
    // before patching, so no case sees another's changes.
    const std::vector<std::uint8_t>& base;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    std::uint64_t view;
    std::string_view reason;
  };
  const std::uint64_t big = std::uint64_t{1} << 40;
  const Case cases[] = {
      {"bad magic", ext2, [](auto& b) { put16(b, 0x38, 0xEF54); }, big, "superblock magic or size"},
      {"revision 2", ext2, [](auto& b) { put32(b, 0x4C, 2); }, big, "revision or feature fields"},
      {"revision 0 with a feature bit", ext2, [](auto& b) { put32(b, 0x4C, 0); }, big,
       "revision or feature fields"},
      {"checksum type 0, stored value matching", ext4,
       [](auto& b) {
         // The checksum is recomputed over the changed type byte, so the stored value matches and
         // the type alone can cause the rejection.
         b[0x175] = 0;
         reseal(b);
       },
       big, "superblock CRC32C"},
      {"stale checksum", ext4, [](auto& b) { b[0x78] ^= 1; }, big, "superblock CRC32C"},
      {"log block size 7", ext2, [](auto& b) { put32(b, 0x18, 7); }, big, "block size"},
      {"view shorter than the volume", ext2, [](auto&) {}, 50 * 1024 * 1024 - 1,
       "volume length exceeds selected source"},
      {"first data block 0 at 1 KiB", ext2, [](auto& b) { put32(b, 0x14, 0); }, big,
       "superblock geometry or recorded counters"},
      {"blocks per group not a multiple of 8", ext2, [](auto& b) { put32(b, 0x20, 1020); }, big,
       "superblock geometry or recorded counters"},
      {"inode size not a power of two", ext2, [](auto& b) { put16(b, 0x58, 384); }, big,
       "superblock geometry or recorded counters"},
      {"more free inodes than inodes", ext2, [](auto& b) { put32(b, 0x10, get32(b, 0) + 1); }, big,
       "superblock geometry or recorded counters"},
      {"first inode 10", ext2, [](auto& b) { put32(b, 0x54, 10); }, big,
       "superblock geometry or recorded counters"},
      {"inodes beyond the groups", ext2, [](auto& b) { put32(b, 0x00, get32(b, 0) + 8); }, big,
       "block/inode group geometry"},
      {"inodes leave the last group empty", ext2,
       [](auto& b) {
         // Removing one whole group of inodes leaves a total that fits in one group fewer, which
         // the group check refuses. With 4 groups of 16, for example, 64 becomes 48.
         put32(b, 0x00, get32(b, 0) - get32(b, 0x28));
         // The old free count could exceed the reduced inode total, and the earlier geometry check
         // would then answer first.
         put32(b, 0x10, 0);
       },
       big, "block/inode group geometry"},
  };
  for (const auto& c : cases) {
    auto b = c.base;
    c.patch(b);
    EXPECT_EQ(reason(parse(b, c.view)), "Invalid EXT metadata: " + std::string(c.reason)) << c.what;
  }
  // The view holding exactly the volume is enough.
  EXPECT_TRUE(parse(ext2, 50 * 1024 * 1024));
}

TEST(ExtSuperblock, ShortViewsAndMissingMagic) {
  // Below 2,048 bytes there is no superblock to read: none, and no read.
  SparseSource tiny(2047);
  auto r = read_ext_superblock(tiny, never_stop());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Counts source accesses, proving that the length test comes before any read.
  EXPECT_EQ(tiny.reads, 0u);
  // A 2,048-byte view whose valid superblock claims more bytes than it has.
  SparseSource small(2048);
  // The fixture describes a 50 MiB volume, so the read succeeds and the length check fails.
  // Because the magic is present, the failure is an error and not an absent superblock.
  small.write(1024, fixture_superblock("ext2-50g.img"));
  r = read_ext_superblock(small, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: volume length exceeds selected source");
  // No magic: none, whatever else is wrong; the magic with a bad revision: an error.
  SparseSource zeros(1 << 20);
  // The all-zero bytes fail the parse at the magic check, and the reader turns that failure into
  // an empty optional.
  r = read_ext_superblock(zeros, never_stop());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto bad = fixture_superblock("ext2-50g.img");
  // The view is larger than the volume, so the unsupported revision is the remaining cause of
  // failure.
  put32(bad, 0x4C, 5);
  SparseSource with_magic(std::uint64_t{1} << 30);
  with_magic.write(1024, bad);
  r = read_ext_superblock(with_magic, never_stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid EXT metadata: revision or feature fields");
  // Revision 5 is still in the buffer. Clearing the magic as well turns the same damage from an
  // error into an absent superblock.
  put16(bad, 0x38, 0);
  SparseSource no_magic(std::uint64_t{1} << 30);
  no_magic.write(1024, bad);
  r = read_ext_superblock(no_magic, never_stop());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Real images: all zeros and random bytes hold none; a truncated volume is an error.
  for (const char* image : {"zeros.img", "random.img"}) {
    auto src = open_fixture(image);
    auto none = read_ext_superblock(*src, never_stop());
    ASSERT_TRUE(none) << image;
    EXPECT_FALSE(*none) << image;
  }
  auto truncated = read_ext_superblock(*open_fixture("fault-truncated.img"), never_stop());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            "Invalid EXT metadata: volume length exceeds selected source");
}

// Revision 0 does not read the inode size or first inode from disk, so the parser's built-in
// values must appear. The descriptor size is 32 because the 64-bit feature is off.
TEST(ExtSuperblock, RevisionZeroDefaults) {
  auto sb = parse(fixture_superblock("ext2-rev0.img"));
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(sb->inode_size, 128);
  EXPECT_EQ(sb->first_non_reserved_inode, 11u);
  EXPECT_EQ(sb->descriptor_size, 32);
  EXPECT_EQ(sb->flavor, ExtFlavor::Ext2);
}

// Limitations differ from the reason table: the parse succeeds with all fields filled, and the
// texts close the metadata gate.
TEST(ExtSuperblock, LimitationTable) {
  struct Case {
    const char* image;
    std::vector<std::string> limitations;
  } cases[] = {
      {"ext4-8k.img", {"Metadata reader currently supports 1/2/4 KiB blocks"}},
      {"ext4-bigalloc.img", {"Unsupported read-only compatible feature bits: 0x00000200"}},
      {"fault-notclean.img",
       {"Filesystem is not clean; journal replay and orphan processing are disabled"}},
  };
  for (const auto& c : cases) {
    auto sb = parse(fixture_superblock(c.image));
    ASSERT_TRUE(sb) << c.image << ": " << sb.error().message();
    EXPECT_EQ(sb->unsupported, c.limitations) << c.image;
    EXPECT_FALSE(sb->metadata_supported) << c.image;
  }

  // Every limitation at once, in its fixed order.
  auto b = fixture_superblock("ext2-50g.img");
  // The image's journal inode is 0, so setting has_journal alone also triggers the missing-journal
  // limitation.
  put32(b, 0x5C, get32(b, 0x5C) | 0x4 | 0x80000000);  // has_journal, an unknown compat bit
  // The csum_seed bit is itself supported and therefore absent from the reported bits. It yields
  // the separate checksum-layout text because this image lacks metadata_csum.
  put32(b, 0x60, get32(b, 0x60) | 0x10000 | 0x2000);  // an unknown incompat bit, csum_seed
  put32(b, 0x64, get32(b, 0x64) | 0x10);              // uninit_bg
  put16(b, 0x3A, 0);                                  // not clean
  put32(b, 0x48, 3);                                  // another creator OS
  // The reserved block count at 0xCE is left nonzero, which is unexpected once resize_inode is
  // gone.
  put32(b, 0x5C, get32(b, 0x5C) & ~0x10u);            // resize_inode cleared, blocks kept
  auto sb = parse(b);
  ASSERT_TRUE(sb) << sb.error().message();
  const std::vector<std::string> all = {
      "Unsupported compatible feature bits: 0x80000000",
      "Unsupported incompatible feature bits: 0x00010000",
      "Unsupported read-only compatible feature bits: 0x00000010",
      "Filesystem is not clean; journal replay and orphan processing are disabled",
      "Only Linux inode layout supported",
      "Unsupported checksum layout",
      "External or missing journal is unsupported",
      "Unexpected reserved descriptor blocks",
  };
  EXPECT_EQ(sb->unsupported, all);

  // Descriptor sizes other than 32 and 64, and a too wide flex group.
  auto wide = fixture_superblock("ext4-csum.img");
  // 128 is a multiple of 32, at least 64 and no larger than a block, so it passes the geometry
  // check and is reported as a limitation.
  put16(wide, 0xFE, 128);
  // The smallest refused exponent: it would mean 8,192 groups, so the width must stay at its
  // default of 1.
  wide[0x174] = 13;
  reseal(wide);
  sb = parse(wide);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(sb->unsupported,
            (std::vector<std::string>{"Only 32/64-byte group descriptors supported",
                                      "Flex group width exceeds metadata budget"}));
  EXPECT_EQ(sb->flex_group_size, 1u);
}

// A 1 KiB-block superblock with `groups` groups of 8,192 blocks and 16 inodes.
std::vector<std::uint8_t> geometry_superblock(std::uint32_t groups) {
  auto b = fixture_superblock("ext2-50g.img");
  // Block 0 lies outside the groups when blocks are 1 KiB, hence the extra 1. For 4,097 groups
  // this gives 33,562,625 blocks, and the data blocks divide evenly into groups.
  put32(b, 0x04, 1 + groups * 8192u);
  put32(b, 0x20, 8192);
  // Must equal the blocks per group, as the volume has no bigalloc.
  put32(b, 0x24, 8192);
  // A multiple of 8 that still holds the first non-reserved inode. A group of 8 would be too
  // small, because first_ino - 1 is at least 10.
  put32(b, 0x28, 16);
  put32(b, 0x00, groups * 16u);
  // Clears the recorded free counts so they cannot exceed the new totals when few groups are
  // requested.
  put32(b, 0x0C, 0);
  put32(b, 0x10, 0);
  return b;
}

// Tests both sides of the budget: 4,096 groups is still accepted, and one more adds a limitation
// without failing the parse or capping the group count.
TEST(ExtSuperblock, GroupBudget) {
  auto at_limit = parse(geometry_superblock(4096));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->groups, 4096u);
  EXPECT_TRUE(at_limit->unsupported.empty());
  auto over = parse(geometry_superblock(4097));
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->groups, 4097u);
  EXPECT_EQ(over->unsupported,
            std::vector<std::string>{"Metadata group descriptor budget reached (4096 groups)"});
}

// The patches build up on one buffer, so each step resets the bits that would disturb the next
// expectation.
TEST(ExtSuperblock, FlavourAndCleanness) {
  auto b = fixture_superblock("ext2-50g.img");
  put32(b, 0x5C, 0x4);        // has_journal only
  put32(b, 0x60, 0x2);        // filetype
  put32(b, 0x64, 0x1 | 0x2);  // sparse_super, large_file
  // A journal needs a nonzero inode and no external device, or the empty-limitations check below
  // would fail.
  put32(b, 0xE0, 8);          // journal inode
  put16(b, 0xCE, 0);          // no reserved descriptor blocks without resize_inode
  auto sb = parse(b);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(sb->flavor, ExtFlavor::Ext3);
  EXPECT_TRUE(sb->unsupported.empty());
  // One ext4-only bit is enough to override the journal, which is still set.
  put32(b, 0x64, 0x1 | 0x2 | 0x20);  // dir_nlink
  sb = parse(b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->flavor, ExtFlavor::Ext4);
  put32(b, 0x64, 0x3);
  put32(b, 0x5C, 0);
  put32(b, 0xE0, 0);
  sb = parse(b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->flavor, ExtFlavor::Ext2);
  EXPECT_TRUE(sb->clean);
  put32(b, 0xE8, 12);  // state 1 with an orphan list head
  sb = parse(b);
  ASSERT_TRUE(sb);
  EXPECT_FALSE(sb->clean);
  // The orphan head is cleared first, so the recovery bit alone must make the volume unclean.
  put32(b, 0xE8, 0);
  put32(b, 0x60, 0x2 | 0x4);  // needs recovery
  sb = parse(b);
  ASSERT_TRUE(sb);
  EXPECT_FALSE(sb->clean);
}

TEST(ExtSuperblock, ChecksumSeed) {
  auto sb = parse(fixture_superblock("ext4-csum.img"));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->checksum, ExtChecksumState::Verified);
  // Without csum_seed the seed is the CRC32C of the UUID, starting from all ones.
  EXPECT_EQ(sb->checksum_seed, ext_crc32c(sb->uuid, ~0u));
  auto b = fixture_superblock("ext4-csum.img");
  put32(b, 0x60, get32(b, 0x60) | 0x2000);
  // An arbitrary value that differs from the UUID-derived seed, showing that the stored one is
  // used.
  put32(b, 0x270, 0xA5A5F00D);
  reseal(b);
  sb = parse(b);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(sb->checksum_seed, 0xA5A5F00Du);
  EXPECT_TRUE(sb->unsupported.empty());
  sb = parse(fixture_superblock("ext3.img"));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->checksum, ExtChecksumState::NotPresent);
}

TEST(ExtSuperblock, JsonKeysInOrder) {
  auto sb = parse(fixture_superblock("ext4-csum.img"));
  ASSERT_TRUE(sb);
  // Compares the whole text, so a renamed, moved or reformatted key fails the test. Block and byte
  // totals are quoted strings (8,192 * 1,024 = 8,388,608), while the smaller counts are plain
  // numbers. Inode counts and feature words come from the parsed superblock.
  auto text = canonical_json([&](JsonOut& o) { write_json(o, *sb); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"flavor\":\"Ext4\",\"block_size\":1024,\"blocks\":\"8192\",\"volume_bytes\":"
            "\"8388608\",\"inodes\":" +
                std::to_string(sb->inodes) +
                ",\"first_data_block\":1,\"blocks_per_group\":8192,\"inodes_per_group\":" +
                std::to_string(sb->inodes_per_group) +
                ",\"groups\":1,\"inode_size\":256,\"first_non_reserved_inode\":11,"
                "\"descriptor_size\":64,\"uuid_hex\":\"4b1d0e3a5c6f4a7b8c9d0e1f2a3b4c5d\","
                "\"label_hex\":\"00000000000000000000000000000000\",\"compat\":\"" +
                sb->compat_text + "\",\"incompat\":\"" + sb->incompat_text + "\",\"ro_compat\":\"" +
                sb->ro_compat_text +
                "\",\"clean\":true,\"journal_present\":true,\"checksum\":\"Verified\","
                "\"metadata_supported\":true,\"unsupported\":[]}");
}

TEST(ExtSuperblock, Prober) {
  ExtSuperblockProber prober;
  EXPECT_EQ(prober.kind(), zephrin::fs::FileSystemKind::Ext);
  auto m = prober.probe(*open_fixture("ext4-csum.img"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->confidence, 90);
  EXPECT_EQ(m->findings, (std::vector<zephrin::fs::ProbeFinding>{
                             {"Ext4: validated EXT superblock geometry", true},
                             {"EXT superblock checksum verified", true}}));
  m = prober.probe(*open_fixture("fault-notclean.img"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->confidence, 90);
  // Geometry, checksum, then the limitation. The size is asserted first so that indexing the third
  // finding is valid.
  ASSERT_EQ(m->findings.size(), 3u);
  EXPECT_EQ(m->findings[2], (zephrin::fs::ProbeFinding{
                                "Filesystem is not clean; journal replay and orphan processing "
                                "are disabled",
                                false}));
  // This volume has no metadata_csum, so the checksum finding is left out and not reported as
  // negative.
  m = prober.probe(*open_fixture("ext2-50g.img"));
  ASSERT_TRUE(m);
  EXPECT_EQ(
      m->findings,
      (std::vector<zephrin::fs::ProbeFinding>{{"Ext2: validated EXT superblock geometry", true}}));
  // Unrecognised data is a successful probe with confidence 0, which is distinct from the error
  // returned for a superblock that has the magic but fails to parse.
  m = prober.probe(*open_fixture("random.img"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->confidence, 0);
  EXPECT_EQ(m->findings,
            (std::vector<zephrin::fs::ProbeFinding>{{"EXT superblock signature absent", false}}));
  auto e = prober.probe(*open_fixture("fault-truncated.img"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "malformed EXT superblock: Invalid EXT metadata: volume length exceeds selected "
            "source");
  // The lane's hook stops the probe's read.
  ExtSuperblockProber stopped([] { return true; });
  // The image is valid and probed successfully above, so the failure here can come from the hook
  // alone.
  e = stopped.probe(*open_fixture("ext4-csum.img"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), EXT_STOP_TEXT);
}

}  // namespace
}  // namespace kld::engine::ext
