// The inspection driver on volumes mke2fs -d and debugfs made: the narrow
// and wide censuses against dumpe2fs's counts and fls's names, the blocker
// table (types, uninitialised groups, a shared block, a link count, a used
// reserved inode, a closed journal gate), the scope budgets, the resize inode
// with patched fields, the historical assessment of removed files, and stops.
#include "engine/ext/inspection/ext_inspection.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;
using testing::patched;
using testing::quoted;
using testing::run_tool;

// The superblock and descriptors are read with never_stop, so `stop` reaches run_ext_inspection
// alone and a counting stop counts only the polls of the inspection. The view base is 0 for each
// test that goes through here.
ExtResult<ExtOwnerCensus> census_of(const zephrin::block::SharedSource& src,
                                    ExtInspectionRequest request = {},
                                    const StopCheck& stop = never_stop()) {
  auto sb = read_ext_superblock(*src, never_stop());
  EXPECT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  EXPECT_TRUE(groups) << groups.error().message();
  return run_ext_inspection(*src, **sb, *groups, 0, stop, request);
}

ExtResult<ExtOwnerCensus> census_of(const std::string& image, ExtInspectionRequest request = {}) {
  return census_of(open_fixture(image), request);
}

// The decimal number after `marker` in `text`, or nullopt.
std::optional<std::uint64_t> number_after(const std::string& text, const std::string& marker) {
  // The first occurrence of the marker decides; later ones are not tried, even when no number
  // follows the first.
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  auto p = text.find_first_not_of(' ', at + marker.size());
  // With nothing but spaces after the marker, p is npos and this search gives npos too, so the
  // next line must test p before the number is cut out. "Inode: 13   Type" gives 13; "Inode: x"
  // gives end == p and so nullopt.
  const auto end = text.find_first_not_of("0123456789", p);
  if (p == std::string::npos || end == p) return std::nullopt;
  // Digits that run to the end of the text leave end at npos; substr then cuts its count to what
  // is left.
  return std::stoull(text.substr(p, end - p));
}

// The line break put before the key ties it to the start of a line, so the same words inside
// another line do not match. A failed tool run becomes an empty text, which fails the test here
// and returns 0.
std::uint64_t header_number(const std::string& image, const std::string& key) {
  const auto n = number_after(run_tool("dumpe2fs -h " + quoted(fixture_path(image))).value_or(""),
                              "\n" + key + ":");
  EXPECT_TRUE(n) << key;
  return n.value_or(0);
}

// A path debugfs cannot find fails the expectation and gives 0, a number that no ext inode has.
std::uint32_t inode_of(const std::string& image, const std::string& path) {
  const auto n = number_after(
      run_tool("debugfs -R 'stat " + path + "' " + quoted(fixture_path(image))).value_or(""),
      "Inode:");
  EXPECT_TRUE(n) << path;
  return static_cast<std::uint32_t>(n.value_or(0));
}

// fls's regular files: inode -> names, from lines "r/r [* ]N:<tab>NAME".
std::map<std::uint32_t, std::set<std::string>> fls_regular_files(const std::string& image,
                                                                 const std::string& options) {
  std::map<std::uint32_t, std::set<std::string>> out;
  std::istringstream in(
      run_tool("fls " + options + " " + quoted(fixture_path(image))).value_or(""));
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("r/r ")) continue;
    // A removed name has "* " before its number, so the number starts at offset 6 instead of 4.
    // Both kinds land in the same map; the caller's options decide which kinds fls prints.
    std::size_t p = 4;
    if (l.compare(p, 2, "* ") == 0) p += 2;
    const auto colon = l.find(":\t", p);
    if (colon == std::string::npos) continue;
    // stoul stops at the first character that is no digit, so text between the number and the
    // colon does no harm. Several names of one inode gather in its set, as hard links need.
    out[static_cast<std::uint32_t>(std::stoul(l.substr(p, colon - p)))].insert(l.substr(colon + 2));
  }
  return out;
}

TEST(ExtCensus, NarrowVolumeIsCompleteAndReadable) {
  const std::string image = "census-narrow.img";
  auto c = census_of(image);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->blockers.empty()) << c->blockers.front();
  EXPECT_TRUE(c->census_complete && c->namespace_complete && c->payload_read_admitted);
  EXPECT_TRUE(c->conflicts.empty());
  EXPECT_FALSE(c->owner_index);
  EXPECT_FALSE(c->historical_assessment);
  // Reserved inodes count as allocated on both sides, so the two figures are compared without a
  // correction.
  EXPECT_EQ(c->allocated_inodes_observed,
            header_number(image, "Inode count") - header_number(image, "Free inodes"));
  // Blocks before the first data block belong to no group's bitmap, so they are taken off. A
  // volume of 8192 blocks with first block 1 and 1000 free blocks would have to give 7191.
  EXPECT_EQ(c->allocated_blocks_observed, header_number(image, "Block count") -
                                              header_number(image, "First block") -
                                              header_number(image, "Free blocks"));
  // Both differences at zero mean that the claims and the bitmaps agree exactly: no used block
  // lacks an owner and no owner holds a free block.
  EXPECT_EQ(c->unclaimed_allocated_blocks, 0u);
  EXPECT_EQ(c->claimed_free_blocks, 0u);
  std::map<std::uint32_t, std::set<std::string>> ours;
  std::uint32_t previous = 0;
  // The candidates must come in strictly ascending order of inode. As `previous` starts at 0, this
  // also rules out inode 0 and an inode reported twice.
  for (const ExtCurrentObservation& o : c->candidates) {
    EXPECT_EQ(o.status, ExtReadAdmission::CurrentReadAdmitted) << o.inode;
    EXPECT_GT(o.inode, previous);
    previous = o.inode;
    EXPECT_TRUE(std::is_sorted(o.paths_display.begin(), o.paths_display.end()));
    // One path per hard link: a link count above the number of paths would mean that the walk
    // missed a name.
    EXPECT_EQ(o.links, o.paths_display.size());
    EXPECT_EQ(o.observation_id.size(), 64u);
    ASSERT_TRUE(o.layout);
    ours[o.inode].insert(o.paths_display.begin(), o.paths_display.end());
  }
  // The options ask for a recursive listing with full paths of undeleted names only. fls leaves
  // out the leading slash, which the loop below adds so that the names compare equal to
  // paths_display.
  auto theirs = fls_regular_files(image, "-r -p -u");
  for (auto& [inode, paths] : theirs) {
    std::set<std::string> rooted;
    for (const auto& p : paths) rooted.insert("/" + p);
    paths = std::move(rooted);
  }
  // Comparing whole maps works in both directions: a file missed by the walk fails as surely as
  // one that fls does not know.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(c->candidates.size(), 403u);  // 400 files, empty.bin, holes.bin and big.bin
}

TEST(ExtCensus, WideVolumeCarriesTheOwnerIndex) {
  const std::string image = "census-wide.img";
  auto c = census_of(image, {0, 0, true});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->blockers.empty());
  EXPECT_TRUE(c->census_complete);
  // The wide scope walks no directories, so the namespace stays unproven and nothing is admitted
  // for reading, although the census itself is complete and has no blockers.
  EXPECT_FALSE(c->namespace_complete || c->payload_read_admitted);
  EXPECT_TRUE(c->candidates.empty());
  ASSERT_TRUE(c->owner_index);
  const ExtOwnerIndexSummary& s = *c->owner_index;
  EXPECT_EQ(s.allocated_blocks, header_number(image, "Block count") -
                                    header_number(image, "First block") -
                                    header_number(image, "Free blocks"));
  EXPECT_EQ(s.unclaimed_allocated_blocks, 0u);
  EXPECT_EQ(s.claimed_free_blocks, 0u);
  EXPECT_EQ(s.known_bitmap_groups, 1u);
  EXPECT_GT(s.inode_pages_read, 0u);
  // One claim per file's single block, its 150 folders and root and
  // lost+found, the journal, the resize root and the fixed metadata.
  EXPECT_GE(s.owner_claims, 15'000u + 152);
  // These are at least the 15'000 files and their folders, which fits the wide limit of 16'384
  // allocated inodes and is far above the narrow one.
  EXPECT_EQ(c->allocated_inodes_observed,
            header_number(image, "Inode count") - header_number(image, "Free inodes"));
  // The narrow scope allows 512 allocated inodes.
  auto narrow = census_of(image);
  // A budget overrun is an error and not a blocker: the caller gets no partial census.
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(), "EXT provider budget reached: allocated inodes");
}

TEST(ExtCensus, Blockers) {
  // One image with the outcome expected of it. `candidates` is the status that each of its
  // candidates must carry, not a number of them.
  struct Row {
    std::string image;
    std::vector<std::string> blockers;
    bool census_complete;
    bool namespace_complete;
    ExtReadAdmission candidates;
  };
  // Some blocker texts contain inode numbers, so these are looked up in the images with debugfs
  // before the table is built.
  const auto types = inode_of("census-types.img", "/f");
  const auto symlink = inode_of("census-types.img", "/s");
  const auto linked = inode_of("census-links.img", "/f");
  // The blockers are compared as whole vectors, so their order and exact wording matter. The rows
  // with an empty list show that an active journal or a missing resize inode does not block by
  // itself.
  const std::vector<Row> rows = {
      {"census-types.img",
       {fmt::format("Allocated inode {} type outside audited owner scope: FIFO", types),
        fmt::format("Allocated inode {} type outside audited owner scope: Symlink", symlink)},
       false,
       false,
       ExtReadAdmission::BlockedCensus},
      {"census-uninit.img",
       {"Uninitialized allocation groups; no complete owner census"},
       false,
       false,
       ExtReadAdmission::BlockedCensus},
      {"census-shared.img",
       {"Overlapping physical owner claims", "Allocated blocks with no audited owner"},
       false,
       false,
       ExtReadAdmission::BlockedCensus},
      {"census-links.img",
       {fmt::format("Inode {} current path/link count mismatch", linked)},
       true,
       false,
       ExtReadAdmission::BlockedNamespace},
      {"census-reserved5.img",
       {"Reserved inode 5 contains unreviewed metadata/storage"},
       false,
       false,
       ExtReadAdmission::BlockedCensus},
      {"journal-crc.img",
       {"Journal admission closed: journal superblock CRC32C"},
       false,
       false,
       ExtReadAdmission::BlockedCensus},
      {"journal-active.img", {}, true, true, ExtReadAdmission::CurrentReadAdmitted},
      {"census-noresize.img", {}, true, true, ExtReadAdmission::CurrentReadAdmitted},
      {"census-clean.img", {}, true, true, ExtReadAdmission::CurrentReadAdmitted},
  };
  // Pins one looked-up number, so that a wrong lookup shows up here and not only as a differing
  // blocker text.
  EXPECT_EQ(types, 13u);
  for (const Row& r : rows) {
    auto c = census_of(r.image);
    // A blocker does not fail the call: the census still comes back, with its flags lowered.
    ASSERT_TRUE(c) << r.image << ": " << c.error().message();
    EXPECT_EQ(c->blockers, r.blockers) << r.image;
    EXPECT_EQ(c->census_complete, r.census_complete) << r.image;
    EXPECT_EQ(c->namespace_complete, r.namespace_complete) << r.image;
    // Reading needs both proofs. census-links.img has a complete census but no complete namespace,
    // so admission must be false there.
    EXPECT_EQ(c->payload_read_admitted, r.census_complete && r.namespace_complete) << r.image;
    // Without this check an empty list would let the loop below pass without testing anything.
    EXPECT_FALSE(c->candidates.empty()) << r.image;
    for (const auto& o : c->candidates) {
      EXPECT_EQ(o.status, r.candidates) << r.image << " inode " << o.inode;
      // Without a complete census there is no walk, so no live path either.
      if (!r.census_complete) {
        EXPECT_TRUE(o.paths_display.empty()) << r.image;
      }
    }
  }
  auto uninit = census_of("census-uninit.img");
  ASSERT_TRUE(uninit);
  EXPECT_EQ(uninit->allocation_unknown_groups, 1u);
  // The shared block: both files claim it as file data; b's one-block claim
  // ends first, so it sorts first.
  auto shared = census_of("census-shared.img");
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->conflicts.size(), 1u);
  const ExtOwnerOverlap& o = shared->conflicts[0];
  const auto a = inode_of("census-shared.img", "/a"), b = inode_of("census-shared.img", "/b");
  // The pair is ordered by the claims and not by the inode numbers or names, so b comes first
  // here.
  EXPECT_EQ(o.first_inode, b);
  EXPECT_EQ(o.second_inode, a);
  EXPECT_EQ(o.first_role, ExtOwnerRole::FileData);
  EXPECT_EQ(o.second_role, ExtOwnerRole::FileData);
  // bmap prints the physical block behind logical block 0 of /a, which gives the expected place of
  // the overlap independently of the census.
  const auto block =
      std::stoull(run_tool("debugfs -R 'bmap /a 0' " + quoted(fixture_path("census-shared.img")))
                      .value_or("0"));
  // Offsets and lengths are decimal strings in bytes. With blocks of 1024 bytes, a shared block
  // 600 would read "614400".
  EXPECT_EQ(o.volume_offset, std::to_string(block * 1024));
  EXPECT_EQ(o.length, "1024");
  // This single block is what the second blocker of the census-shared.img row stands for.
  EXPECT_EQ(shared->unclaimed_allocated_blocks, 1u);  // b's own first block
}

TEST(ExtCensus, ScopeBudgetsAndGates) {
  auto narrow = census_of("census-129g.img");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(),
            "EXT provider budget reached: volume geometry or reserved inode scope");
  // The same volume passes with the larger limits, so the refusal above comes from the narrow
  // bounds and not from damage to the volume.
  auto wide = census_of("census-129g.img", {0, 0, true});
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_TRUE(wide->census_complete);
  // 256 reserved descriptor blocks beside the table itself do not fit the
  // root's pointer block of a 1 KiB volume.
  auto reserved = census_of("ext2-50g.img");
  // A block of 1024 bytes holds 256 pointers of four bytes; 256 reserved blocks and even one table
  // block would need 257.
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(),
            "EXT provider budget reached: resize inode reserved GDT blocks");
  // One number on either side of what may be selected: 10 is the last of the standard reserved
  // inodes, and 8193 is too high for this volume.
  for (const std::uint32_t inode : {10u, 8193u}) {
    auto c = census_of("census-clean.img", {1, inode, false});
    ASSERT_FALSE(c) << inode;
    EXPECT_EQ(c.error().message(),
              "Invalid EXT provider: historical inode selection outside scope");
  }
  // A volume that is not clean: refused before anything is read.
  auto src = open_fixture("fault-notclean.img");
  auto sb = read_ext_superblock(*src, never_stop());
  ASSERT_TRUE(sb && *sb && !(*sb)->clean);
  testing::SparseSource counting(src->len());
  auto closed = run_ext_inspection(counting, **sb, {}, 0, never_stop(), {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "EXT provider metadata gate closed");
  EXPECT_EQ(counting.reads, 0u);
}

// The slot of inode 7 and the superblock of ext3.img (1 KiB, two groups,
// 63 reserved descriptor blocks, one backup group).
struct ResizeFixture {
  zephrin::block::SharedSource src = open_fixture("ext3.img");
  ExtSuperblock sb;
  std::uint64_t slot = 0;
  ResizeFixture() {
    sb = **read_ext_superblock(*src, never_stop());
    auto groups = read_group_descriptors(*src, sb, never_stop());
    // Inode numbers start at 1, so inode 7 is the seventh slot of group 0's table and six slots
    // precede it. With slots of 256 bytes it would start 1536 bytes into the table.
    slot = groups->descriptors[0].inode_table * sb.block_size + 6 * sb.inode_size;
  }
};

TEST(ExtCensus, ResizeInode) {
  ResizeFixture f;
  ASSERT_EQ(f.sb.groups, 2u);
  ASSERT_EQ(f.sb.reserved_descriptor_blocks, 63u);
  // The first 128 bytes hold all that is needed: i_blocks at offset 28 and the fifteen pointers
  // from offset 40. The double-indirect pointer is word 13, at 40 + 52 = 92.
  auto raw = testing::file_bytes(fixture_path("ext3.img"), f.slot, 128);
  kld::base::ByteReader rd(raw);
  const std::uint32_t root = rd.le32(40 + 13 * 4), i_blocks = rd.le32(28);
  ASSERT_TRUE(rd.ok());
  // The root's first pointer names the first reserved descriptor block (3),
  // whose first pointer names its copy in group 1.
  const std::uint64_t primary_word0 = 3 * 1024, root_word = std::uint64_t{root} * 1024;
  // The second word would name a copy in a second backup group. This volume has only one such
  // group, so the word must be zero.
  const std::uint64_t primary_word1 = primary_word0 + 4;
  struct Row {
    const char* what;
    std::vector<zephrin::block::Patch> patches;
    std::string error;
  };
  auto le32 = testing::le_bytes<std::uint32_t>;
  const std::string shape = "Invalid EXT provider: reserved resize inode shape";
  // Group 1 starts at block 8193, followed by its descriptor copy at 8194 and the first reserved
  // copy at 8195. So 8196 in word 0 is one too high, and 8195 in word 1 is a good number in a
  // wrong place. In the root, words 1 to 63 name the reserved blocks, and word 64 must be zero.
  // Adding 2 to i_blocks claims one block too many, as it counts units of 512 bytes.
  const std::vector<Row> rows = {
      {"as made", {}, ""},
      {"direct pointer", {{le32(5), f.slot + 40}}, shape},
      {"triple-indirect pointer", {{le32(5), f.slot + 40 + 14 * 4}}, shape},
      {"attribute block", {{le32(9), f.slot + 104}}, shape},
      {"root in fixed metadata",
       {{le32(2), f.slot + 40 + 13 * 4}},
       "Invalid EXT provider: resize root outside allocated non-fixed metadata scope"},
      {"root past the volume",
       {{le32(16384), f.slot + 40 + 13 * 4}},
       "Invalid EXT provider: resize root outside allocated non-fixed metadata scope"},
      {"i_blocks",
       {{le32(i_blocks + 2), f.slot + 28}},
       "Invalid EXT provider: resize inode i_blocks"},
      {"root word",
       {{le32(0), root_word + 4}},
       "Invalid EXT provider: resize root pointer differs from fixed geometry"},
      {"root word past the reservation",
       {{le32(77), root_word + 4 * 64}},
       "Invalid EXT provider: resize root pointer differs from fixed geometry"},
      {"backup pointer",
       {{le32(8196), primary_word0}},
       "Invalid EXT provider: resize backup pointer differs from fixed geometry"},
      {"pointer past the backups",
       {{le32(8195), primary_word1}},
       "Invalid EXT provider: resize backup pointer differs from fixed geometry"},
  };
  for (const Row& r : rows) {
    // Each row patches the unchanged fixture, so one row's damage never carries over to the next.
    auto c = census_of(r.patches.empty() ? f.src : patched(f.src, r.patches));
    if (r.error.empty()) {
      ASSERT_TRUE(c) << r.what << ": " << c.error().message();
      EXPECT_TRUE(c->census_complete) << r.what;
      continue;
    }
    // A resize inode that breaks the geometry ends the inspection with an error; it is not listed
    // as a blocker.
    ASSERT_FALSE(c) << r.what;
    EXPECT_EQ(c.error().message(), r.error) << r.what;
  }
}

// The resize reservation on volumes mke2fs made with the host's defaults
// (build-ext-default.sh): a backup group with its block bitmap, one left
// block-uninitialised (its copy is in use by that flag's definition), and that
// group's copy pointer moved past the group's backup range.
TEST(ExtResizeReserve, BackupGroupsAsMkfsLeavesThem) {
  // A lambda that returns a value cannot use ASSERT, so a file that does not open gives nullptr
  // and the caller's ASSERT_TRUE ends the test.
  auto image = [](const std::string& name) {
    const char* root = std::getenv("KLD_FIXTURES");
    auto s = zephrin::device::open_image_file(
        (std::filesystem::path(root ? root : "build/fixtures") / "ext-default" / name).string());
    EXPECT_TRUE(s) << name;
    return s ? zephrin::block::SharedSource(*s) : nullptr;
  };
  struct Row {
    const char* image;
    bool block_uninit_backup;  // group 1 carries the flag, as the image is made
    bool move_pointer;         // word 0 of the first reserved block points past the range
    std::string error;
    bool census_complete;
  };
  // An uninitialised backup group passes the resize check yet leaves the census incomplete, since
  // its allocation is unknown. A moved pointer is an error with or without the flag, so the
  // missing bitmap does not excuse a wrong pointer.
  const std::vector<Row> rows = {
      {"plain-16m.img", false, false, "", true},
      {"default-512m.img", true, false, "", false},
      {"default-2g.img", true, false, "", false},
      {"default-512m.img", true, true,
       "Invalid EXT provider: resize backup pointer differs from fixed geometry", false},
      {"plain-16m.img", false, true,
       "Invalid EXT provider: resize backup pointer differs from fixed geometry", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.image) + (r.move_pointer ? " moved" : ""));
    auto src = image(r.image);
    ASSERT_TRUE(src);
    auto sb = read_ext_superblock(*src, never_stop());
    ASSERT_TRUE(sb && *sb);
    auto groups = read_group_descriptors(*src, **sb, never_stop());
    ASSERT_TRUE(groups) << groups.error().message();
    // Preconditions of the table: without reserved blocks, or without a backup in group 1, there
    // would be no copy pointer to check or to move.
    ASSERT_GT((*sb)->reserved_descriptor_blocks, 0u);
    ASSERT_TRUE(group_has_backup(**sb, 1));
    EXPECT_EQ((groups->descriptors[1].flags & BG_BLOCK_UNINIT) != 0, r.block_uninit_backup);
    if (r.move_pointer) {
      const std::uint64_t bs = (*sb)->block_size;
      // Blocks taken by the descriptor table, rounded up: 16 descriptors of 64 bytes in blocks of
      // 4096 give (1024 + 4095) / 4096 = 1.
      const std::uint64_t d = ((*sb)->groups * std::uint64_t{(*sb)->descriptor_size} + bs - 1) / bs;
      const std::uint64_t first = (*sb)->first_data_block + 1 + d;  // first reserved block
      // The copies in group 1 repeat the layout of group 0: superblock, d descriptor blocks, then
      // the reserved blocks. With a start of 8193, d = 1 and 63 reserved blocks, the reserved
      // copies are 8195 to 8257 and the first block outside is 8258.
      const std::uint64_t group1 = group_start_block(**sb, 1);
      // Still inside group 1, one block past its superblock and descriptor copies.
      const std::uint64_t outside = group1 + 1 + d + (*sb)->reserved_descriptor_blocks;
      src = patched(src, {{testing::le_bytes<std::uint32_t>(static_cast<std::uint32_t>(outside)),
                           first * bs}});
    }
    auto c = census_of(src);
    if (!r.error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->census_complete, r.census_complete);
    // Only the presence of this blocker is tested, so other blockers on these images do not
    // disturb the row.
    const bool blocker =
        std::find(c->blockers.begin(), c->blockers.end(),
                  "Uninitialized allocation groups; no complete owner census") != c->blockers.end();
    EXPECT_EQ(blocker, !r.census_complete);
    EXPECT_EQ(c->allocation_unknown_groups > 0, !r.census_complete);
    if (!r.census_complete) {
      EXPECT_FALSE(c->payload_read_admitted);
      for (const ExtCurrentObservation& o : c->candidates)
        EXPECT_EQ(o.status, ExtReadAdmission::BlockedCensus) << o.inode;
    }
  }
}

TEST(ExtCensus, Helpers) {
  ExtBlockBitmaps bitmaps;
  // 0x05 has bits 0 and 2 set; with first data block 1, bit n stands for block n + 1.
  bitmaps.emplace_back(std::vector<std::uint8_t>{0x05});  // blocks 1 and 3 of group 0 in use
  bitmaps.emplace_back(std::nullopt);
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 1), ExtAllocationState::Allocated);
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 2), ExtAllocationState::Free);
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 3), ExtAllocationState::Allocated);
  // Block 9 is (9 - 1) / 8 = group 1, whose bitmap is absent. That must read as Unknown and not as
  // Free.
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 9), ExtAllocationState::Unknown);
  // Block 0 lies before the first data block and so in no group; an unsigned 0 - 1 would wrap
  // round to a huge index.
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 0), ExtAllocationState::Unknown);
  // (99 - 1) / 8 = group 12, past the two groups there are.
  EXPECT_EQ(block_allocation_state(8, 1, bitmaps, 99), ExtAllocationState::Unknown);

  std::vector<std::uint8_t> raw(128, 0);
  EXPECT_FALSE(has_nonroot_block_pointer(raw));
  // This is the lowest byte of word 13, the one pointer that the helper must ignore.
  raw[40 + 13 * 4] = 1;
  EXPECT_FALSE(has_nonroot_block_pointer(raw));
  // Setting the highest byte of a word proves that all of the pointer is looked at. Words 12 and
  // 14 are the direct neighbours of the exempt one, at offsets 88 and 96.
  for (std::size_t word : {0, 11, 12, 14}) {
    auto copy = raw;
    copy[40 + word * 4 + 3] = 1;
    EXPECT_TRUE(has_nonroot_block_pointer(copy)) << word;
  }
  // The 60 bytes end before the pointer area does, at 40 + 15 * 4 = 100. The bytes left are all
  // zero, so the true answer comes from the short length alone: an inode that cannot be checked
  // counts as having pointers.
  EXPECT_TRUE(has_nonroot_block_pointer(std::span<const std::uint8_t>(raw).first(60)));

  std::vector<ExtDirectoryName> names(4);
  names[0].inode_number = 30;
  names[1].inode_number = 12;
  names[2].inode_number = 30;
  names[3].inode_number = 40;
  names[3].origin = ExtSlotOrigin::SlackRecord;  // an old name puts nothing in the namespace
  // The repeated 30 appears once and 40 is left out.
  EXPECT_EQ(collect_inode_numbers(names), (std::set<std::uint32_t>{12, 30}));
}

TEST(ExtCensus, HistoricalAssessment) {
  const std::string image = "census-reuse.img";
  // a and d were removed; d's blocks now lie past the end of b.
  std::uint32_t a = 0, d = 0;
  // With -d fls lists removed names only, and without -p it prints bare names, so "a" and "d"
  // match as they are.
  for (const auto& [inode, names] : fls_regular_files(image, "-r -d")) {
    if (names.count("a")) a = inode;
    if (names.count("d")) d = inode;
  }
  ASSERT_NE(a, 0u);
  ASSERT_NE(d, 0u);
  const auto b = inode_of(image, "/b");
  // Both scopes must reach the same verdict; the wide one adds the exact ranges.
  for (const bool wide : {false, true}) {
    auto kept = census_of(image, {1, a, wide});
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_TRUE(kept->historical_assessment);
    const ExtHistoricalAssessment& h = *kept->historical_assessment;
    EXPECT_EQ(h.status, ExtHistoricalAssessmentStatus::RetainedInlineUnverified) << wide;
    ASSERT_TRUE(h.layout);
    EXPECT_EQ(h.layout->provenance, ExtMappingProvenance::HistoricalInline);
    EXPECT_TRUE(h.overlaps.empty());
    // Free blocks do not prove that the old content is still there, so even a history without
    // overlaps is not admitted for reading.
    EXPECT_FALSE(h.payload_read_admitted);
    EXPECT_EQ(h.inode.number, a);
    EXPECT_EQ(h.exact_ranges.has_value(), wide);
    if (wide) {
      ASSERT_EQ(h.exact_ranges->size(), 1u);
      EXPECT_EQ((*h.exact_ranges)[0].state, ExtHistoricalRangeState::FreeUnverified);
      // The length is the file's size in bytes and is not rounded up to whole blocks: 12000 is no
      // multiple of 1024.
      EXPECT_EQ((*h.exact_ranges)[0].length, 12000u);
    }

    auto reused = census_of(image, {1, d, wide});
    ASSERT_TRUE(reused);
    const ExtHistoricalAssessment& r = *reused->historical_assessment;
    EXPECT_EQ(r.status, ExtHistoricalAssessmentStatus::CurrentAllocationConflict);
    ASSERT_EQ(r.overlaps.size(), 1u);
    EXPECT_EQ(r.overlaps[0].current_inode, b);
    // The blocks belong to b but lie beyond its size, so they are claimed as preallocation and not
    // as file data. They still count as a conflict.
    EXPECT_EQ(r.overlaps[0].current_role, ExtOwnerRole::Preallocation);
    EXPECT_EQ(r.overlaps[0].logical_offset, "0");
    EXPECT_EQ(r.overlaps[0].length, "8000");
    // The overlap starts at logical offset 0, so its place on the volume must be the start of the
    // old file's first run.
    EXPECT_EQ(r.overlaps[0].volume_offset, r.layout->runs[0].volume_offset);
  }
  auto live = census_of(image, {1, b, false});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->historical_assessment->status, ExtHistoricalAssessmentStatus::CurrentAllocated);
  // An inode in use has no history to rebuild, so no layout is returned with the status.
  EXPECT_FALSE(live->historical_assessment->layout);
  auto never_used = census_of(image, {1, 100, false});
  ASSERT_TRUE(never_used);
  EXPECT_EQ(never_used->historical_assessment->status,
            ExtHistoricalAssessmentStatus::NoRetainedInlineLayout);
  // Without a complete census the old blocks cannot be compared with all owners, so the assessment
  // reports that instead of a verdict.
  auto incomplete = census_of("census-uninit.img", {1, 1000, false});
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->historical_assessment->status,
            ExtHistoricalAssessmentStatus::CensusIncomplete);
}

TEST(ExtCensus, StopsWhenAsked) {
  auto src = open_fixture("census-clean.img");
  testing::CountingStop count;
  // The first run never stops and only counts the polls, which gives the range of calls for the
  // runs below.
  ASSERT_TRUE(census_of(src, {}, count.check()));
  ASSERT_GT(count.calls, 10u);
  // With 300 polls the stop would fire at calls 1, 100, 150, 299 and 300. The last value shows
  // that even the final poll is obeyed and no finished census is returned after it.
  for (std::uint64_t fire :
       {std::uint64_t{1}, count.calls / 3, count.calls / 2, count.calls - 1, count.calls}) {
    testing::CountingStop stop{0, fire};
    auto c = census_of(src, {}, stop.check());
    ASSERT_FALSE(c) << fire;
    EXPECT_EQ(c.error().message(), EXT_STOP_TEXT) << fire;
  }
}

}  // namespace
}  // namespace kld::engine::ext
