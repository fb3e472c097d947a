// The lost-partition search, candidate evaluation, the table listing and
// virtual partitions as sources, on the lostparts fixture disks (made by
// sfdisk, mkfs.fat, mkntfs, mkfs.exfat and sgdisk) and on copies that the
// tests damage themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/lost_partition_search.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/source_file_test_support.h"
#include "engine/sources/source_open.h"
#include "engine/sources/virtual_partition_source.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {
namespace {

using testing::outcome;
using testing::ScratchDir;
using zephrin::block::BlockGeometry;
using zephrin::block::MemorySource;
using zephrin::block::SharedSource;

// KLD_FIXTURES names the directory that holds lostparts; when it is unset, the path is relative to
// the directory the test runs in.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "fixtures") + "/lostparts/" + name;
}

// The buffer is sized from the file before the read, so a short read fails the stream and is
// reported with the path. A missing file ends the test earlier, because file_size throws.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  EXPECT_TRUE(in) << path;
  return out;
}

// A size other than 4096 changes the logical sector size alone; the physical size and the
// alignment keep the defaults of BlockGeometry.
BlockGeometry geometry_of(std::uint32_t ls) {
  BlockGeometry g;
  g.logical_sector_size = ls;
  if (ls == 4096) {
    g.physical_sector_size = 4096;
    g.alignment = 4096;
  }
  return g;
}

// Takes the bytes by value: a caller that passes a named vector keeps its own copy to damage
// again, one that moves gives it up.
SharedSource memory(std::vector<std::uint8_t> bytes, std::uint32_t ls = 512) {
  return std::make_shared<MemorySource>(std::move(bytes), "memory", geometry_of(ls));
}

// name -> (start sector, sectors) of layout.txt.
struct Layout {
  std::uint64_t fat = 0, fat_len = 0, ntfs = 0, ntfs_len = 0, exfat = 0, exfat_len = 0;
};
// Converts the 512-byte sector numbers of the file to byte offsets and lengths. The comma joins
// the two assignments into one statement, so both depend on the if. Names other than the three are
// skipped, and an unreadable file leaves zeros everywhere.
Layout layout() {
  Layout l;
  std::ifstream in(fixture("layout.txt"));
  std::string name;
  std::uint64_t s = 0, n = 0;
  while (in >> name >> s >> n) {
    if (name == "fat32") l.fat = s * 512, l.fat_len = n * 512;
    if (name == "ntfs") l.ntfs = s * 512, l.ntfs_len = n * 512;
    if (name == "exfat") l.exfat = s * 512, l.exfat_len = n * 512;
  }
  return l;
}

// The depth argument overwrites the one in the request. A failed search is recorded as a test
// failure and gives an empty report, so the caller's later checks still run instead of reading an
// error as a value.
PartitionSearchReport discover(const SharedSource& source, SearchDepth depth,
                               PartitionSearchRequest request = {},
                               ScanControlPtr control = ScanControl::create()) {
  request.depth = depth;
  auto r = discover_lost_partitions(source, request, control);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : PartitionSearchReport{};
}

// Passes over Unknown placeholders, so a hit means that a file system was recognised at that
// start. The pointer leads into the report and is valid no longer than the report's candidate
// list.
const PartitionCandidate* at(const PartitionSearchReport& r, std::uint64_t start) {
  for (const auto& c : r.candidates) {
    if (c.start == start && c.filesystem != FileSystemKind::Unknown) return &c;
  }
  return nullptr;
}

void zero(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t n) {
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0});
}

// ---------------------------------------------------------------------------

TEST(PartitionTables, ListsWhatTheToolsWrote) {
  const Layout l = layout();
  std::vector<std::string> diags;
  auto listing = probe_partition_tables(*memory(file_bytes(fixture("d.img"))), diags);
  EXPECT_TRUE(listing.complete);
  EXPECT_TRUE(diags.empty());
  const std::vector<PartitionTableEntry> want{
      {std::nullopt, l.fat, l.fat_len, 1, PartitionTableSource::Mbr},
      {std::nullopt, l.ntfs, l.ntfs_len, 2, PartitionTableSource::Mbr},
      {std::nullopt, l.exfat, l.exfat_len, 3, PartitionTableSource::Mbr}};
  EXPECT_EQ(listing.entries, want);

  diags.clear();
  // The two names come from the two copies of the GPT. Entries of the primary and the backup are
  // listed separately, each with its source, and are not merged at this stage.
  auto names = probe_partition_tables(*memory(file_bytes(fixture("gpt-names.img"))), diags);
  ASSERT_EQ(names.entries.size(), 2u);
  EXPECT_EQ(names.entries[0].name, "alpha");
  EXPECT_EQ(names.entries[0].source, PartitionTableSource::PrimaryGpt);
  EXPECT_EQ(names.entries[1].name, "omega");
  EXPECT_EQ(names.entries[1].source, PartitionTableSource::BackupGpt);
  EXPECT_TRUE(names.complete);
}

TEST(PartitionTables, HostileTablesGiveDiagnosticsNotWork) {
  std::vector<std::string> diags;
  // An entry array beyond the limit gives no entries at all, not a shortened list; complete stays
  // false so that a caller can tell this from an empty disk.
  auto wide = probe_partition_tables(*memory(file_bytes(fixture("gpt-4096.img"))), diags);
  EXPECT_FALSE(wide.complete);
  EXPECT_TRUE(wide.entries.empty());
  EXPECT_NE(std::find(diags.begin(), diags.end(), "PrimaryGpt: GPT entry-array policy limit"),
            diags.end());

  // The FAT32 volume's first sector at LBA 0: a bare volume, whatever bytes
  // 446..509 hold.
  const Layout l = layout();
  auto disk = file_bytes(fixture("d.img"));
  std::vector<std::uint8_t> bare(disk.begin() + static_cast<std::ptrdiff_t>(l.fat),
                                 disk.begin() + static_cast<std::ptrdiff_t>(l.fat + (4 << 20)));
  // The 64 bytes are the four 16-byte MBR entries of the real disk, so the sector now carries a
  // valid boot sector and valid-looking partition entries at once. The boot sector has to win, or
  // partitions would be listed inside a bare volume.
  std::copy_n(disk.begin() + 446, 64, bare.begin() + 446);
  diags.clear();
  auto none = probe_partition_tables(*memory(bare), diags);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.complete);

  diags.clear();
  // 100 bytes hold no whole sector: the listing is incomplete, yet there is no diagnostic, since
  // no table was found to complain about.
  auto tiny = probe_partition_tables(*memory(std::vector<std::uint8_t>(100)), diags);
  EXPECT_FALSE(tiny.complete);
  EXPECT_TRUE(diags.empty());

  // An extended container whose EBR links to itself: the logical entry read
  // so far is kept, with the loop reported.
  std::vector<std::uint8_t> loop(8 << 20);
  // Writes the parts of a 16-byte MBR entry used here: the type at byte 4, the first sector at 8
  // and the sector count at 12, both little-endian. The boot flag and the CHS fields stay zero.
  auto entry = [&](std::size_t at, std::uint8_t type, std::uint32_t start, std::uint32_t n) {
    loop[at + 4] = type;
    for (int i = 0; i < 4; ++i) {
      loop[at + 8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
      loop[at + 12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
  };
  // The container starts at sector 2048 and takes 8192 sectors, which fits the 16384 sectors of
  // the 8 MiB image, so the loop is the one thing wrong with it.
  entry(446, 0x05, 2048, 8192);
  loop[510] = 0x55, loop[511] = 0xAA;
  const std::size_t ebr = 2048 * 512;
  // The start of a logical partition counts from the EBR that lists it: 2048 + 63 = sector 2111,
  // byte 1080832.
  entry(ebr + 446, 0x83, 63, 100);
  // The link to the next EBR sits in the second entry (446 + 16 = 462) and counts from the start
  // of the container. Zero therefore leads back to sector 2048, the EBR just read.
  entry(ebr + 462, 0x05, 0, 8192);
  loop[ebr + 510] = 0x55, loop[ebr + 511] = 0xAA;
  diags.clear();
  auto looped = probe_partition_tables(*memory(loop), diags);
  EXPECT_FALSE(looped.complete);
  EXPECT_NE(std::find(diags.begin(), diags.end(), "extended partition chain loops"), diags.end());
  ASSERT_EQ(looped.entries.size(), 1u);
  EXPECT_EQ(looped.entries[0].start, (2048u + 63u) * 512u);
}

// ---------------------------------------------------------------------------

TEST(PartitionEvaluation, BootSectorPlausibility) {
  const Layout l = layout();
  const auto disk = file_bytes(fixture("d.img"));
  std::vector<std::uint8_t> ntfs(disk.begin() + static_cast<std::ptrdiff_t>(l.ntfs),
                                 disk.begin() + static_cast<std::ptrdiff_t>(l.ntfs + 512));
  EXPECT_TRUE(check_boot_sector(ntfs, 512));
  EXPECT_FALSE(check_boot_sector(ntfs, 4096));
  // Each case starts from a fresh copy of the good NTFS sector, so changes do not add up from one
  // case to the next.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto s = ntfs;
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
  };
  // "NTFS    " of 4096-byte sectors examined with 512-byte geometry.
  auto big = with(11, {0x00, 0x10});
  // The jump bytes are set to those NTFS expects, so that the refusal cannot come from them and
  // has to come from the sector size.
  big[0] = 0xEB, big[1] = 0x52, big[2] = 0x90;
  EXPECT_FALSE(check_boot_sector(big, 512));
  // One sector per cluster, $MFT at 0 and its mirror at 1: a volume of two
  // sectors is one, a volume of one sector is not.
  auto tiny = [&](std::uint8_t total, std::uint8_t mirror) {
    // The 24 bytes replace three eight-byte fields from offset 40: the total sectors at 40, the
    // cluster of $MFT at 48 (left 0) and the cluster of its mirror at 56. Low bytes are enough for
    // values this small.
    std::vector<std::uint8_t> fields(24);
    fields[0] = total;
    fields[16] = mirror;
    auto s = with(40, fields);
    // With one sector per cluster, cluster numbers and sector numbers are the same, so the mirror
    // at 1 lies in the last sector of a volume of two.
    s[13] = 1;
    return s;
  };
  EXPECT_TRUE(check_boot_sector(tiny(2, 1), 512));
  // A volume of one sector has no cluster but 0, so the mirror could only share the place of $MFT.
  EXPECT_FALSE(check_boot_sector(tiny(1, 0), 512));
  EXPECT_FALSE(check_boot_sector(with(510, {0x55, 0xAB}), 512));
  EXPECT_FALSE(check_boot_sector(with(0, {0xEB, 0x52, 0x91}), 512));
}

TEST(PartitionEvaluation, RepairsAMissingPrimaryFromItsBackup) {
  const Layout l = layout();
  auto control = ScanControl::create();
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t backup;
    std::uint32_t patch;
  };
  // The backup lies where each format keeps it: NTFS in the last sector of the partition, FAT32 in
  // sector 6, exFAT in sectors 12 to 23. The exFAT boot region is 12 sectors, 12 * 512 = 6144
  // bytes, and is replaced as a whole because its checksum covers it; the other two need one
  // sector.
  const Case cases[] = {
      {"ntfs", l.ntfs, l.ntfs + l.ntfs_len - 512, 512},
      {"fat32", l.fat, l.fat + 6 * 512, 512},
      {"exfat", l.exfat, l.exfat + 12 * 512, 6144},
  };
  const auto disk = file_bytes(fixture("d.img"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = disk;
    // Exactly the area to be repaired is wiped. The backup stays intact, also for exFAT, whose
    // backup begins where the wiped 6144 bytes end.
    zero(bytes, c.start, c.patch);
    // The start of the volume and the offset of the boot sector that vouches for it are passed
    // separately; here the second one is the backup, as the first sector is empty.
    auto e = evaluate_partition_candidate(memory(std::move(bytes)), c.start, c.backup, std::nullopt,
                                          control);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->candidate.primary_valid);
    EXPECT_FALSE(e->candidate.repair_conflict);
    EXPECT_TRUE(e->candidate.engine_verified);
    ASSERT_TRUE(e->candidate.claim);
    // The claim records which boot sector the view rests on. With the primary gone this is the
    // backup, and its bytes become the patch laid over the start.
    EXPECT_EQ(e->candidate.claim->boot_offset, c.backup);
    EXPECT_EQ(e->candidate.claim->patch_bytes, c.patch);
    ASSERT_TRUE(e->patch);
    EXPECT_EQ(e->patch->size(), c.patch);
    EXPECT_TRUE(validate_view_claim(*e->candidate.claim));
  }

  // The same NTFS start with another volume's boot sector in front: a
  // conflict, never repaired.
  auto bytes = disk;
  std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(l.fat), 512,
              bytes.begin() + static_cast<std::ptrdiff_t>(l.ntfs));
  auto conflict = evaluate_partition_candidate(memory(std::move(bytes)), l.ntfs,
                                               l.ntfs + l.ntfs_len - 512, std::nullopt, control);
  ASSERT_TRUE(conflict);
  // A valid boot sector of another volume is evidence too, unlike a zeroed one. The candidate is
  // still reported, but without a claim it cannot be selected for opening.
  EXPECT_TRUE(conflict->candidate.repair_conflict);
  EXPECT_FALSE(conflict->candidate.engine_verified);
  EXPECT_FALSE(conflict->candidate.claim);

  // A start that is no multiple of the sector size gives nothing.
  EXPECT_FALSE(
      evaluate_partition_candidate(memory(disk), l.ntfs + 1, l.ntfs + 1, std::nullopt, control));
  // A backup region whose checksum sector no longer matches is no boot
  // region.
  auto broken = disk;
  // Byte 7 of the third sector in the backup region. The exFAT checksum covers the region's first
  // eleven sectors, so this byte counts although the boot sector itself is untouched; XOR with
  // 0xFF changes it whatever it held.
  broken[l.exfat + 12 * 512 + 2 * 512 + 7] ^= 0xFF;
  EXPECT_FALSE(read_boot_region(*memory(std::move(broken)), l.exfat + 12 * 512));
}

TEST(PartitionEvaluation, NtfsLengthFollowsItsBackup) {
  const Layout l = layout();
  auto control = ScanControl::create();
  // mkntfs keeps the backup right after the volume: the partition is one
  // sector longer than the volume.
  auto e = evaluate_partition_candidate(memory(file_bytes(fixture("d.img"))), l.ntfs, l.ntfs,
                                        std::nullopt, control);
  ASSERT_TRUE(e);
  // The length compared is that of the partition, with the backup sector included. The total in
  // the boot sector alone would give 512 bytes less, and a view of that size would leave the
  // backup outside.
  EXPECT_EQ(e->candidate.length, l.ntfs_len);
  EXPECT_TRUE(e->candidate.backup_valid);
  EXPECT_EQ(e->candidate.backup_offset, l.ntfs + l.ntfs_len - 512);
  EXPECT_EQ(e->candidate.serial->size(), 16u);
  // Cut the image inside the volume: no claim, readable below length.
  auto disk = file_bytes(fixture("d.img"));
  // The primary boot sector survives the cut, but half of the volume and the backup at its end are
  // gone. The candidate keeps the length its boot sector states and shows the loss in
  // readable_length.
  disk.resize(l.ntfs + l.ntfs_len / 2);
  auto cut =
      evaluate_partition_candidate(memory(std::move(disk)), l.ntfs, l.ntfs, std::nullopt, control);
  ASSERT_TRUE(cut);
  EXPECT_LT(cut->candidate.readable_length, cut->candidate.length);
  EXPECT_FALSE(cut->candidate.claim);
}

TEST(PartitionEvaluation, ExfatOf4096ByteSectorsRepairsTwelveSectors) {
  auto bytes = file_bytes(fixture("exfat4k.img"));
  // Wiping the first sector is enough to spoil the primary region, yet the repair still covers all
  // twelve: 12 * 4096 = 49152 bytes.
  zero(bytes, 0, 4096);
  auto e = evaluate_partition_candidate(memory(std::move(bytes), 4096), 0, 12 * 4096, std::nullopt,
                                        ScanControl::create());
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->candidate.claim);
  EXPECT_EQ(e->candidate.claim->patch_bytes, 49'152u);
}

TEST(PartitionEvaluation, RepairOverlayLimit) {
  auto parent = memory(std::vector<std::uint8_t>(1 << 20));
  // 49152 bytes is the largest patch accepted, just the exFAT boot region with 4096-byte sectors;
  // one byte more is refused.
  EXPECT_TRUE(apply_view_repairs(parent, 0, 1 << 20, std::vector<std::uint8_t>(49'152, 1)));
  EXPECT_EQ(outcome(apply_view_repairs(parent, 0, 1 << 20, std::vector<std::uint8_t>(49'153))),
            "Virtual repair exceeds patch limit");
  // The view covers 8192 bytes from parent offset 4096, and offsets inside it count from its own
  // start. Reading three bytes at 0 gives the two patched ones and then a zero from the parent, so
  // a read may cross the edge of the patch.
  auto view = apply_view_repairs(parent, 4096, 8192, std::vector<std::uint8_t>{7, 7});
  ASSERT_TRUE(view);
  auto head = zephrin::block::read_exact_at(**view, 0, 3);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (std::vector<std::uint8_t>{7, 7, 0}));
}

// ---------------------------------------------------------------------------

TEST(LostPartitions, RequestLimitsAndScope) {
  auto source = memory(std::vector<std::uint8_t>(4 << 20));
  auto with = [](auto change) {
    PartitionSearchRequest r;
    change(r);
    return r;
  };
  // Each request breaks one rule: an end that is no multiple of 512, a start after the end, each
  // limit one above its maximum and at zero, and an end of 8 MiB on a source of 4 MiB. Zero is
  // refused and does not mean unlimited.
  const PartitionSearchRequest refused[] = {
      with([](auto& r) { r.end = 1000; }),
      with([](auto& r) { r.start = 2048, r.end = 1024; }),
      with([](auto& r) { r.read_budget = 2'147'483'649; }),
      with([](auto& r) { r.read_budget = 0; }),
      with([](auto& r) { r.max_candidates = 2049; }),
      with([](auto& r) { r.max_candidates = 0; }),
      with([](auto& r) { r.max_hits = 8193; }),
      with([](auto& r) { r.max_hits = 0; }),
      with([](auto& r) { r.time_limit = 181; }),
      with([](auto& r) { r.time_limit = 0; }),
      with([](auto& r) { r.end = 8 << 20; }),
  };
  for (const auto& r : refused) {
    EXPECT_EQ(outcome(discover_lost_partitions(source, r, ScanControl::create())),
              "Invalid partition discovery limits or scope");
  }
  EXPECT_EQ(outcome(discover_lost_partitions(memory(std::vector<std::uint8_t>(100)), {},
                                             ScanControl::create())),
            "Unsupported partition discovery sector geometry");

  // At table depth no sector is scanned, so next_offset stays at the start of the scope; the stop
  // is still CompleteScope, because the depth asked for has been carried out.
  auto table = discover(source, SearchDepth::Table, with([](auto& r) { r.start = 512; }));
  EXPECT_EQ(table.examined_sectors, 0u);
  EXPECT_EQ(table.next_offset, 512u);
  EXPECT_EQ(table.stop, DeepStopReason::CompleteScope);
  // An equal start and end is a valid, empty scope, in contrast to a start after the end.
  auto empty =
      discover(source, SearchDepth::Thorough, with([](auto& r) { r.start = 4096, r.end = 4096; }));
  EXPECT_EQ(empty.examined_sectors, 0u);
}

TEST(LostPartitions, AlignedStepsAreRelativeToStart) {
  const Layout l = layout();
  const auto disk = file_bytes(fixture("d.img"));
  std::vector<std::uint8_t> bytes(4 << 20);
  // A plausible boot sector at 1 MiB + 512 only.
  std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(l.fat), 512,
              bytes.begin() + (1 << 20) + 512);
  PartitionSearchRequest r;
  r.start = 512;
  // The end is exclusive. Steps of 1 MiB from 512 give 512, 1 MiB + 512, 2 MiB + 512 and 3 MiB +
  // 512; the last sector ends exactly at this end, which makes four.
  r.end = (3 << 20) + 1024;
  auto from_512 = discover(memory(bytes), SearchDepth::Aligned, r);
  EXPECT_EQ(from_512.examined_sectors, 4u);
  EXPECT_EQ(from_512.next_offset, (3u << 20) + 1024u);
  EXPECT_EQ(from_512.hits, 1u);
  // From 0 the steps fall on 0, 1, 2 and 3 MiB and pass the boot sector, which lies 512 bytes
  // after one of them.
  r.start = 0;
  auto from_0 = discover(memory(bytes), SearchDepth::Aligned, r);
  EXPECT_EQ(from_0.hits, 0u);
}

TEST(LostPartitions, WipedTableDepthsAndScores) {
  const Layout l = layout();
  auto wiped = memory(file_bytes(fixture("wiped.img")));
  auto thorough = discover(wiped, SearchDepth::Thorough);
  EXPECT_EQ(thorough.stop, DeepStopReason::CompleteScope);
  for (const std::uint64_t start : {l.fat, l.ntfs, l.exfat}) {
    const PartitionCandidate* c = at(thorough, start);
    ASSERT_TRUE(c) << start;
    EXPECT_TRUE(c->can_open);
    EXPECT_EQ(c->relation, PartitionRelation::Unlisted);
    // primary 25 + backup 20 + verified 30 + whole 10, no table.
    EXPECT_EQ(c->evidence_score, 85);
  }
  auto aligned = discover(wiped, SearchDepth::Aligned);
  EXPECT_TRUE(at(aligned, l.fat));
  EXPECT_TRUE(at(aligned, l.ntfs));
  // Steps of 1 MiB from 0 do not meet the exFAT volume, which the search of every sector above
  // does find; this is the price of the faster depth.
  EXPECT_FALSE(at(aligned, l.exfat));

  auto intact = discover(memory(file_bytes(fixture("d.img"))), SearchDepth::Table);
  ASSERT_EQ(intact.candidates.size(), 3u);
  for (const auto& c : intact.candidates) {
    EXPECT_EQ(c.relation, PartitionRelation::Listed);
    // The 85 points of the wiped disk and 15 for being listed in the table.
    EXPECT_EQ(c.evidence_score, 100) << c.start;
  }

  // Primary and backup GPT name partition 1 apart: a table conflict, 20
  // points off (FAT16 has no backup: 25 + 30 + 15 + 10 - 20).
  auto names = discover(memory(file_bytes(fixture("gpt-names.img"))), SearchDepth::Table);
  // The primary and the backup GPT describe the same range, so their two entries lead to one
  // candidate that carries the conflict.
  ASSERT_EQ(names.candidates.size(), 1u);
  EXPECT_TRUE(names.candidates[0].table_conflict);
  EXPECT_TRUE(candidate_in_conflict(names.candidates[0]));
  EXPECT_EQ(names.candidates[0].evidence_score, 60);

  // A listed partition without a readable volume stays as a placeholder.
  auto bytes = file_bytes(fixture("d.img"));
  // Both exFAT boot regions have to go, the main one and the backup right after it; with either
  // left, the volume could still be recognised.
  zero(bytes, l.exfat, 12 * 512);
  zero(bytes, l.exfat + 12 * 512, 12 * 512);
  auto holes = discover(memory(std::move(bytes)), SearchDepth::Table);
  // The search goes by the start alone, because at() skips candidates of unknown file system,
  // which is what is expected here.
  auto placeholder = std::find_if(holes.candidates.begin(), holes.candidates.end(),
                                  [&](const auto& c) { return c.start == l.exfat; });
  ASSERT_NE(placeholder, holes.candidates.end());
  EXPECT_EQ(placeholder->filesystem, FileSystemKind::Unknown);
  EXPECT_EQ(placeholder->relation, PartitionRelation::Listed);
  // Whole 10 + listed 15; without a boot sector there are no points for primary, backup or
  // verification.
  EXPECT_EQ(placeholder->evidence_score, 25);
}

TEST(LostPartitions, StopsAreReasonsNotFailures) {
  auto wiped = memory(file_bytes(fixture("wiped.img")));
  PartitionSearchRequest r;
  // The budget covers a single sector, and it is used up before the scan examines its first one.
  // The report counts the bytes read even so.
  r.read_budget = 512;
  auto budget = discover(wiped, SearchDepth::Thorough, r);
  EXPECT_EQ(budget.stop, DeepStopReason::ReadLimit);
  EXPECT_EQ(budget.read_bytes, 512u);
  EXPECT_EQ(budget.examined_sectors, 0u);

  // The request is reset before each case, or the small limit of the case before would end the
  // search first.
  r = {};
  r.max_hits = 1;
  EXPECT_EQ(discover(wiped, SearchDepth::Thorough, r).stop, DeepStopReason::HitLimit);
  r = {};
  r.max_candidates = 1;
  auto few = discover(wiped, SearchDepth::Thorough, r);
  EXPECT_EQ(few.stop, DeepStopReason::CandidateLimit);
  // The candidate found before the limit is kept and reported.
  EXPECT_EQ(few.candidates.size(), 1u);

  auto control = ScanControl::create();
  // The stop is requested before the search begins, and the search still returns a report:
  // discover() would record a failure if it gave an error.
  control->request_stop();
  EXPECT_EQ(discover(wiped, SearchDepth::Thorough, {}, control).stop, DeepStopReason::Cancelled);
}

TEST(LostPartitions, SortAndRelations) {
  auto candidate = [](std::uint64_t start, std::uint64_t length, FileSystemKind fs,
                      std::optional<std::string> serial = std::nullopt) {
    PartitionCandidate c;
    c.start = start;
    c.length = length;
    // Equal lengths make the range fully readable, which earns the 10 points for a whole volume in
    // the scores below.
    c.readable_length = length;
    c.filesystem = fs;
    c.serial = std::move(serial);
    return c;
  };
  std::vector<PartitionCandidate> list{candidate(4096, 4096, FileSystemKind::ExFat),
                                       candidate(4096, 4096, FileSystemKind::Ntfs),
                                       candidate(4096, 4096, FileSystemKind::Fat32, "b"),
                                       candidate(4096, 4096, FileSystemKind::Fat32, "a"),
                                       candidate(4096, 4096, FileSystemKind::Fat32),
                                       candidate(0, 8192, FileSystemKind::Ntfs)};
  sort_partition_candidates(list);
  std::vector<std::pair<FileSystemKind, std::optional<std::string>>> order;
  for (const auto& c : list) order.emplace_back(c.filesystem, c.serial);
  using K = FileSystemKind;
  // The start decides first, so the last item given comes first. At the same start the file
  // systems follow as FAT32, NTFS, exFAT, and within one of them a missing serial comes before "a"
  // and "b".
  const decltype(order) want{{K::Ntfs, std::nullopt}, {K::Fat32, std::nullopt},
                             {K::Fat32, "a"},         {K::Fat32, "b"},
                             {K::Ntfs, std::nullopt}, {K::ExFat, std::nullopt}};
  EXPECT_EQ(order, want);

  // Two identical ranges overlap each other; a range inside another is
  // nested; a listed one keeps its relation.
  std::vector<PartitionCandidate> pair{candidate(0, 4096, K::Ntfs), candidate(0, 4096, K::ExFat),
                                       candidate(8192, 4096, K::Fat32),
                                       candidate(8192 + 1024, 1024, K::Fat16)};
  const std::vector<PartitionTableEntry> tables{
      {std::nullopt, 8192, 4096, 1, PartitionTableSource::Mbr}};
  finish_candidates(pair, tables);
  EXPECT_EQ(pair[0].relation, PartitionRelation::Overlapping);
  // Overlaps are positions in the list, not offsets. Sorting the list after finish_candidates
  // would make them point at other candidates.
  EXPECT_EQ(pair[0].overlaps, std::vector<std::uint32_t>{1});
  EXPECT_EQ(pair[1].overlaps, std::vector<std::uint32_t>{0});
  EXPECT_EQ(pair[2].relation, PartitionRelation::Listed);
  // The range 9216 to 10240 lies inside 8192 to 12288. As the outer range is listed and the inner
  // one is not, the inner one also contradicts the table.
  EXPECT_EQ(pair[3].relation, PartitionRelation::Nested);
  EXPECT_TRUE(pair[3].nested);
  EXPECT_TRUE(pair[3].table_conflict);
  // whole 10 + listed 15 - 20 for the overlap with the nested one.
  EXPECT_EQ(pair[2].evidence_score, 5);
}

// ---------------------------------------------------------------------------

// A copy of a fixture disk registered as the command body does, searched and
// its candidate at `start` selected.
struct Selected {
  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // result has given up its hold on the locked image.
  ScratchDir dir;
  std::string path;
  SourceSpec spec;
  std::optional<PartitionSearchOutcome> result;
  std::size_t index = 0;

  // Follows the order the search needs: pick the file, find the disks it lies on, store them in
  // the spec, then search with the same set as the reservation. The checks are EXPECT because
  // ASSERT returns from the function and cannot be used in a constructor; the tests assert on the
  // spec instead.
  Selected(const std::string& name, std::uint64_t start, SearchDepth depth) {
    path = dir.path() + "/disk.img";
    std::filesystem::copy_file(fixture(name), path);
    auto picked = open_raw_image_file(path);
    EXPECT_TRUE(picked) << outcome(picked);
    auto disks = physical_disk_identity(*picked);
    EXPECT_TRUE(disks) << outcome(disks);
    picked->disks = *disks;
    PartitionSearchRequest r;
    r.depth = depth;
    auto found =
        search_lost_partitions(*picked, geometry_of(512), *disks, r, ScanControl::create());
    EXPECT_TRUE(found) << outcome(found);
    result.emplace(std::move(*found));
    // Several candidates may share a start, so the first that can be opened is taken. Without a
    // match the index ends at the list's size, which the selection refuses as unavailable.
    for (; index < result->report.candidates.size(); ++index) {
      if (result->report.candidates[index].start == start &&
          result->report.candidates[index].can_open)
        break;
    }
    // Both acknowledgements are false, so an overlapping or nested candidate is refused here and
    // the chosen one has to stand without them.
    auto s = select_lost_partition_candidate(*result, index, false, false, *disks,
                                             ScanControl::create());
    EXPECT_TRUE(s) << outcome(s);
    if (s) spec = std::move(*s);
  }
};

// Restores the access and modification times to the nanosecond, so that a later check has to
// notice a change by something other than the modification time.
void set_mtime(const std::string& path, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(VirtualPartition, OpensTheRepairedViewAndRefusesChangedBackings) {
  const Layout l = layout();
  Selected s("ntfs-primary.img", l.ntfs, SearchDepth::Thorough);
  ASSERT_TRUE(s.spec.virtual_partition);
  // One sector of patch shows that the view rests on the backup and not on an intact primary.
  EXPECT_EQ(s.spec.virtual_partition->view.patch_bytes, 512u);
  auto view = open_source_reader(s.spec);
  ASSERT_TRUE(view) << outcome(view);
  auto volume = zephrin::ntfs::open_ntfs_volume(*view);
  EXPECT_TRUE(volume);
  // The view, the volume opened on it and the search outcome can each keep the locked parent
  // alive. All are dropped before the file is changed, so each later open has to check the file
  // anew.
  view->reset();
  volume = {};
  s.result.reset();

  // Without its session flag the SourceSpec does not open; the descriptor still
  // guards the output check.
  SourceSpec unflagged = s.spec;
  unflagged.virtual_reconnect_verified = false;
  EXPECT_EQ(outcome(open_source_reader(unflagged)),
            "Virtual partition requires verified reconnect and disk reservation");
  EXPECT_EQ(outcome(check_output_aliasing(s.spec, s.path)),
            "Output aliases virtual partition backing");
  EXPECT_EQ(outcome(check_output_aliasing(s.spec, s.dir.path() + "/out.bin")), "ok");

  // Disks that no longer hold the parent.
  SourceSpec moved = s.spec;
  // Copies of a SourceSpec share one descriptor through the pointer. A new descriptor is made so
  // that the change does not reach s.spec, which is used again below.
  auto d = std::make_shared<VirtualDescriptor>(*s.spec.virtual_partition);
  d->disks = {12345};
  moved.virtual_partition = d;
  // The spec and its descriptor agree on the wrong disks, so comparing them with each other is not
  // enough; they have to be compared with where the file really lies.
  moved.disks = d->disks;
  EXPECT_EQ(outcome(open_source_reader(moved)), "Virtual partition backing changed");

  struct stat before {};
  ASSERT_EQ(::stat(s.path.c_str(), &before), 0);
  // The backup the repair rests on replaced by another valid boot sector
  // (another serial), the stamp set back.
  {
    std::fstream f(s.path, std::ios::in | std::ios::out | std::ios::binary);
    // The volume serial of an NTFS boot sector starts at 0x48. One byte of it is changed in place
    // in the backup, the last sector of the partition, so the length and the file's identity stay
    // the same.
    f.seekp(static_cast<std::streamoff>(l.ntfs + l.ntfs_len - 512 + 0x48));
    f.put('\x5a');
  }
  set_mtime(s.path, before);
  const std::string changed = outcome(open_source_reader(s.spec));
  EXPECT_TRUE(changed == "Virtual backup changed" ||
              changed == "Virtual partition boot or repair evidence changed")
      << changed;

  // Replaced by a copy with the same bytes, length and time: a new file id.
  const std::string copy = s.dir.path() + "/copy.img";
  std::filesystem::copy_file(s.path, copy);
  set_mtime(copy, before);
  // Renaming over the path puts the copy's inode in place of the old one. The file still carries
  // the changed backup byte, so the message expected next also shows that identity is compared
  // before the boot evidence.
  std::filesystem::rename(copy, s.path);
  EXPECT_EQ(outcome(open_source_reader(s.spec)), "RAW USN backing file identity changed");

  // Grown by a byte.
  std::filesystem::resize_file(s.path, std::filesystem::file_size(s.path) + 1);
  // The file by now has a new identity and a changed backup as well, so this message shows that
  // the check it comes from runs ahead of both others.
  EXPECT_EQ(outcome(open_source_reader(s.spec)), "Virtual partition backing changed");
}

TEST(VirtualPartition, SelectionRules) {
  const Layout l = layout();
  Selected s("wiped.img", l.fat, SearchDepth::Thorough);
  ASSERT_TRUE(s.spec.virtual_partition);
  const PartitionSearchOutcome& o = *s.result;
  const DiskSet disks = *o.spec.disks;
  auto select = [&](const PartitionSearchOutcome& from, std::size_t i, const DiskSet& set) {
    return outcome(
        select_lost_partition_candidate(from, i, false, false, set, ScanControl::create()));
  };
  // An index equal to the number of candidates is the first one out of range.
  EXPECT_EQ(select(o, o.report.candidates.size(), disks), "Partition candidate unavailable");
  EXPECT_EQ(select(o, s.index, {}),
            "Virtual partition requires the exact live backing reservation");
  // The copies made here share the locked parent reader; each has one thing changed, so each
  // message belongs to one rule.
  PartitionSearchOutcome cancelled = o;
  cancelled.report.stop = DeepStopReason::Cancelled;
  EXPECT_EQ(select(cancelled, s.index, disks),
            "Cancelled or faulted partition search must be repeated");
  // A search ended by a limit can still be selected from: what it found was fully evaluated, and
  // the selection accepts it, unlike a cancelled one.
  PartitionSearchOutcome limited = o;
  limited.report.stop = DeepStopReason::TimeLimit;
  EXPECT_EQ(select(limited, s.index, disks), "ok");
  PartitionSearchOutcome unclaimed = o;
  unclaimed.report.candidates[s.index].claim.reset();
  EXPECT_EQ(select(unclaimed, s.index, disks),
            "Partition candidate is not a verified complete virtual volume");
  PartitionSearchOutcome nested = o;
  nested.report.candidates[s.index].nested = true;
  EXPECT_EQ(select(nested, s.index, disks),
            "Acknowledge overlapping or possibly embedded partition evidence");
  // The same nested candidate passes once both acknowledgements are given, so the flag asks for
  // consent and does not rule the candidate out.
  EXPECT_TRUE(
      select_lost_partition_candidate(nested, s.index, true, true, disks, ScanControl::create()));
}

TEST(LostPartitions, SearchRefusesWhatIsNoPlainRawParent) {
  ScratchDir dir;
  const std::string path = dir.path() + "/disk.img";
  std::filesystem::copy_file(fixture("wiped.img"), path);
  auto spec = open_raw_image_file(path);
  ASSERT_TRUE(spec);
  auto disks = physical_disk_identity(*spec);
  ASSERT_TRUE(disks);
  auto search = [&](const SourceSpec& s, const DiskSet& d) {
    return outcome(search_lost_partitions(s, geometry_of(512), d, {}, ScanControl::create()));
  };
  SourceSpec volume = *spec;
  volume.volume = true;
  EXPECT_EQ(search(volume, *disks), std::string(DISCOVERY_PRECONDITION));
  EXPECT_EQ(search(*spec, {}), std::string(DISCOVERY_PRECONDITION));
  SourceSpec stale = *spec;
  stale.modified = *stale.modified + 1;
  // A modification time off by one is enough for a refusal; the message is left open, so just the
  // absence of success is checked.
  EXPECT_NE(search(stale, *disks), "ok");
  // The bytes are compared around a search that succeeds, as a refused one might never have
  // reached the file.
  const auto before = file_bytes(path);
  EXPECT_EQ(search(*spec, *disks), "ok");
  EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace kld::engine
