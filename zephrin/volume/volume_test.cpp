/*
 * Exercises partition detection on small disk images built in memory, from display texts down to
 * single damaged header bytes. Many cases build a Disk, change chosen bytes and run the whole
 * detection, comparing scheme, indexes, states and warning texts, so the wording and order of
 * warnings are pinned too. Others call the MBR and GPT parsers, the bounds check or the partition
 * window directly to isolate one rule. A header changed on purpose has to be resealed when a check
 * other than the CRC is the target.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zephrin/block/memory.h"
#include "zephrin/volume/detect.h"
#include "zephrin/volume/gpt.h"
#include "zephrin/volume/mbr.h"
#include "zephrin/volume/volume_test_support.h"

namespace zephrin::volume {
namespace {

using kld::base::put_le;
using zephrin::block::MemorySource;
using W = VolumeWarning;

using testing::Disk;
using testing::SS;

// Keeps the order in which detection reported the warnings, so comparing the whole vector also
// checks that order.
std::vector<std::string> texts(const PartitionTable& t) {
  std::vector<std::string> out;
  for (const auto& w : t.warnings) out.push_back(w.message());
  return out;
}
std::vector<std::uint32_t> indexes(const PartitionTable& t) {
  std::vector<std::uint32_t> out;
  for (const auto& e : t.entries) out.push_back(e.index);
  return out;
}
// For images where detection must succeed. A failure is recorded and a default table returned, so
// the test goes on. Cases that expect an error call detect_partition_table themselves.
PartitionTable detect(const Disk& d) {
  auto src = d.source();
  auto t = detect_partition_table(src);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : PartitionTable{};
}

TEST(DisplayTexts, WarningsAndErrors) {
  EXPECT_EQ(W::invalid_mbr_status(3).message(), "MBR entry 3 has an invalid status byte");
  EXPECT_EQ(W::partitions_overlap(1, 2).message(), "partitions 1 and 2 overlap");
  EXPECT_EQ(W::invalid_ebr(14336, "missing 55 AA signature").message(),
            "EBR at LBA 14336 is invalid: missing 55 AA signature");
  // Two wrappers are checked at once: the header error supplies the reason, the warning puts the
  // prefix before it. CRC values are padded to eight hex digits, so 0xAB prints as 0x000000ab.
  EXPECT_EQ(
      W::primary_gpt_invalid(GptHeaderError::header_crc_mismatch(0xAB, 0x12345678)).message(),
      "primary GPT header invalid: header CRC32 mismatch (stored 0x000000ab, computed 0x12345678)");
  // First above last, printed as given rather than reordered.
  EXPECT_EQ(GptHeaderError::usable_range(34, 2, 100).message(),
            "usable LBA range 34..=2 is invalid for 100 sectors");
  EXPECT_EQ(GptHeaderError::entry_geometry(0, 128).message(),
            "partition entry geometry invalid: 0 entries of 128 bytes");
  EXPECT_EQ(GptHeaderError::lba_mismatch(1, 5).message(),
            "header claims LBA 1 but was read from LBA 5");
  EXPECT_EQ(GptHeaderError::array_outside(2).message(),
            "partition entry array at LBA 2 lies outside the source");
  EXPECT_EQ(VolumeError::source_too_small(100).message(),
            "source too small for a partition table: 100 bytes");
  EXPECT_EQ(VolumeError::integer_overflow().message(), "integer overflow in partition geometry");
  EXPECT_EQ(VolumeError(zephrin::block::BlockError::unavailable()).message(), "source unavailable");
}

TEST(Detect, NoTableForms) {
  {
    Disk d(100);
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::NoTable);
    EXPECT_EQ(texts(t), std::vector<std::string>{"LBA 0 lacks the 55 AA boot signature"});
    EXPECT_FALSE(t.disk_signature);
  }
  {
    Disk d(100);
    // A single nonzero byte turns NoTable into Unrecognized, although the warning stays the same.
    d.b[0] = 0x42;
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::Unrecognized);
    EXPECT_EQ(texts(t), std::vector<std::string>{"LBA 0 lacks the 55 AA boot signature"});
  }
  {
    Disk d(100);
    // With 55 AA and four unused slots the table is empty rather than implausible: no warning
    // appears and the disk signature is kept.
    d.signature(0);
    put_le<std::uint32_t>(d.b, 440, 0xDEADBEEF);
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::NoTable);
    EXPECT_TRUE(t.warnings.empty());
    EXPECT_EQ(t.disk_signature, 0xDEADBEEFu);
  }
  {
    // A FAT boot sector wins even over a valid GPT at LBA 1.
    Disk d(200);
    d.full_gpt({{40, 99}});
    // Bytes 11 and 12 are 00 02, little-endian 512 bytes per sector. Then come 4 sectors per
    // cluster, 1 reserved sector and 2 FATs, which satisfies every BPB check except the media
    // byte.
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'M',  'S', 'D', 'O', 'S', '5',
                                 '.',  '0',  0x00, 0x02, 4,   1,   0,   2};
    std::copy(std::begin(boot), std::end(boot), d.b.begin());
    // The array above ends at offset 16, so the media byte has to be set separately.
    d.b[21] = 0xF8;
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::NoTable);
    EXPECT_EQ(texts(t),
              std::vector<std::string>{
                  "LBA 0 is a filesystem boot sector; the source appears to be a bare volume"});
    EXPECT_FALSE(t.disk_guid);
    // The media byte decides for a FAT BPB without an OEM name of its own.
    d.b[21] = 0xF1;
    EXPECT_EQ(detect(d).scheme, PartitionScheme::Gpt);
  }
  {
    Disk d(10);
    // The E9 jump needs no 0x90 in the third byte. The copy takes 11 bytes by count because the
    // text contains zero bytes.
    const char oem[] = "\xE9\x00\x00NTFS    ";
    std::copy(oem, oem + 11, d.b.begin());
    EXPECT_EQ(detect(d).warnings.at(0).kind(), W::Kind::BareVolume);
  }
  {
    // One byte less than a 512-byte sector, which is an error and not an empty table.
    MemorySource tiny(std::vector<std::uint8_t>(511));
    EXPECT_EQ(detect_partition_table(tiny).error(), VolumeError::source_too_small(511));
  }
  {
    // One sector: no GPT search, and a protective MBR stays an MBR.
    Disk d(1);
    // The slot claims LBAs 1 to 100 on a disk that has only LBA 0, which brings the second
    // warning.
    d.slot(0, 0, 0, 0xEE, 1, 100);
    d.signature(0);
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::Mbr);
    EXPECT_EQ(texts(t),
              (std::vector<std::string>{"protective MBR present but no valid GPT header was found",
                                        "partition 1 extends beyond the end of the source"}));
  }
}

TEST(Detect, MbrPlausibility) {
  struct Case {
    std::uint8_t status, type;
    std::uint32_t start, count;
    bool plausible;
  };
  // 100 sectors: the start bound is 200, not 100.
  const Case cases[] = {
      {0x00, 0x83, 1, 10, true},  {0x80, 0x83, 199, 10, true}, {0x00, 0x83, 200, 10, false},
      {0x01, 0x83, 1, 10, false}, {0x81, 0x83, 1, 10, false},  {0x00, 0x83, 0, 10, false},
      {0x00, 0x83, 1, 0, false},  {0x00, 0x00, 1, 10, false},
  };
  for (const Case& c : cases) {
    Disk d(100);
    d.slot(0, 0, c.status, c.type, c.start, c.count);
    d.signature(0);
    auto mbr = parse_mbr_sector(d.sector(0));
    ASSERT_TRUE(mbr);
    EXPECT_EQ(mbr_entries_plausible(*mbr, 100), c.plausible) << int(c.status) << " " << c.start;
    auto t = detect(d);
    // For the row with type 0 only the predicate is asserted, not what detection makes of it.
    if (c.plausible) {
      EXPECT_EQ(t.scheme, PartitionScheme::Mbr);
    } else if (c.type != 0) {
      EXPECT_EQ(t.scheme, PartitionScheme::Unrecognized);
      EXPECT_EQ(texts(t),
                std::vector<std::string>{"MBR partition entries are implausible and were ignored"});
      // The sector does carry 55 AA, but once its slots are ignored its disk signature is not
      // reported either.
      EXPECT_FALSE(t.disk_signature);
    }
  }
  Disk d(0);
  MbrSector m;
  m.entries[0] = MbrEntry{0, {}, 0x83, {}, 1, 1};
  // With no sectors the bound becomes 1, so even a start of 1 is refused.
  EXPECT_FALSE(mbr_entries_plausible(m, 0));
}

// Short sectors: an MBR needs all 512 bytes; a boot sector is known by its
// OEM name from 11 bytes on, and by a FAT BPB only with the media byte at 21.
TEST(Detect, ShortSectors) {
  Disk d(1);
  // The last slot, at 494..509, shows that the slot offsets reach right up to the signature.
  d.slot(0, 3, 0x80, 0x07, 2048, 4096);
  d.signature(0);
  const auto whole = d.sector(0);
  for (std::uint8_t i : {1, 2, 3, 5, 6, 7}) whole[494 + i] = i;  // both CHS triples of slot 4
  // Only the final signature byte is cut off, yet the whole sector is refused rather than parsed
  // with boot_signature false.
  EXPECT_FALSE(parse_mbr_sector(whole.first(511)));
  auto mbr = parse_mbr_sector(whole);
  ASSERT_TRUE(mbr);
  EXPECT_TRUE(mbr->boot_signature);
  EXPECT_EQ(mbr->entries[3].status, 0x80);
  EXPECT_EQ(mbr->entries[3].start_lba, 2048u);
  EXPECT_EQ(mbr->entries[3].sector_count, 4096u);
  EXPECT_EQ(mbr->entries[3].type, 0x07);
  EXPECT_EQ(mbr->entries[3].first_chs, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(mbr->entries[3].last_chs, (std::array<std::uint8_t, 3>{5, 6, 7}));

  // Exactly 11 bytes. Dropping the last one removes only a padding space, but the name can then no
  // longer be compared.
  const std::vector<std::uint8_t> ntfs = {0xE9, 0, 0, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  // Ends with the media byte at offset 21, so its first 21 bytes hold every other BPB field and
  // still do not match.
  const std::vector<std::uint8_t> fat = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0',
                                         0x00, 0x02, 4,    1,   0,   2,   0,   0,   0,   0,   0xF8};
  struct Case {
    std::span<const std::uint8_t> bytes;
    bool boot;
  };
  const Case cases[] = {
      {{}, false},  {std::span(ntfs).first(10), false},
      {ntfs, true}, {std::span(fat).first(21), false},
      {fat, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_filesystem_boot_sector(c.bytes), c.boot) << c.bytes.size();
}

TEST(Detect, ProtectiveMbrKeepsItsSlots) {
  // No GPT behind a protective MBR: slots are used as they are, and an
  // invalid status byte is a finding rather than a refusal.
  Disk d(100);
  // Covers LBAs 1 to 99 and so encloses the second slot at 10 to 19, which produces the overlap
  // finding.
  d.slot(0, 0, 0x00, 0xEE, 1, 99);
  d.slot(0, 1, 0x12, 0x83, 10, 10);
  d.slot(0, 2, 0x00, 0x00, 0, 5);  // type 0 with a count: not listed
  d.signature(0);
  auto t = detect(d);
  EXPECT_EQ(t.scheme, PartitionScheme::Mbr);
  // The order follows the stages: the GPT search, then the slots one by one, then the bounds
  // check.
  EXPECT_EQ(texts(t), (std::vector<std::string>{
                          "protective MBR present but no valid GPT header was found",
                          "MBR entry 2 has an invalid status byte", "partition 3 has zero length",
                          "partitions 1 and 2 overlap"}));
  EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(t.entries[1].state, PartitionState::Suspect);
  // Status 0x12 does not count as active, since only exactly 0x80 sets the flag.
  EXPECT_EQ(t.entries[1].flags, 0u);
}

// An extended partition at E with `n` EBRs one sector apart, each holding a
// one-sector logical partition at +1: cheap to build at any depth.
Disk ebr_chain(std::uint32_t n, std::uint64_t extra_sectors = 0) {
  const std::uint32_t e = 10;
  // For n = 3 the disk has 18 sectors and the container covers LBAs 10 to 17. Records sit at 10,
  // 12 and 14, their partitions at 11, 13 and 15.
  Disk d(e + 2 * std::uint64_t{n} + 2 + extra_sectors);
  d.slot(0, 0, 0x80, 0x83, 1, 9);
  d.slot(0, 1, 0x00, 0x0F, e, 2 * n + 2);
  d.signature(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t lba = e + 2 * i;
    // Only the first logical partition is active, so a test can tell a flag read per record from
    // one taken from the container.
    d.slot(lba, 0, i == 0 ? 0x80 : 0x00, 0x83, 1, 1);
    // The link counts from the container start, not from this record: the record at 12 links with
    // 4 to reach LBA 14. The last record gets no link, which ends the chain.
    if (i + 1 < n) d.slot(lba, 1, 0, 0x05, 2 * (i + 1), 2);
    d.signature(lba);
  }
  return d;
}

TEST(ExtendedChain, LogicalPartitionsFollowTheirContainer) {
  // The 20 extra sectors make a 38-sector disk, leaving room for the third primary at 30 to 34
  // behind the container.
  Disk d = ebr_chain(3, 20);
  d.slot(0, 2, 0x00, 0x83, 30, 5);
  auto t = detect(d);
  EXPECT_EQ(t.scheme, PartitionScheme::Mbr);
  // The streamed text is evaluated only when the assertion fails, so at(0) is not called on an
  // empty list.
  EXPECT_TRUE(t.warnings.empty()) << texts(t).at(0);
  // Logical partitions come between their container and the next primary, so the list does not
  // follow the index order.
  EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 2, 5, 6, 7, 3}));
  EXPECT_EQ(t.entries[2].first_lba, 11u);
  EXPECT_EQ(t.entries[3].first_lba, 13u);
  EXPECT_EQ(t.entries[2].flags, LOGICAL | ACTIVE);
  EXPECT_EQ(t.entries[3].flags, LOGICAL);
  EXPECT_EQ(t.entries[0].flags, ACTIVE);
}

TEST(ExtendedChain, DepthCeiling) {
  {
    // The last permitted record has no link, so the walk ends before the depth limit is tested.
    auto t = detect(ebr_chain(MAX_EBR_CHAIN));
    EXPECT_TRUE(t.warnings.empty());
    EXPECT_EQ(t.entries.size(), 2u + MAX_EBR_CHAIN);
  }
  {
    // 4,097 links: 4,096 EBRs are read, then the walk stops.
    Disk d = ebr_chain(MAX_EBR_CHAIN + 1);
    auto t = detect(d);
    EXPECT_EQ(texts(t), std::vector<std::string>{"extended partition chain is too deep"});
    EXPECT_EQ(t.entries.size(), 2u + MAX_EBR_CHAIN);
    // Numbering starts at 5, so the 4,096th logical partition has index 4100.
    EXPECT_EQ(t.entries.back().index, 5u + MAX_EBR_CHAIN - 1);
  }
}

TEST(ExtendedChain, LoopsAndBrokenRecords) {
  {
    Disk d = ebr_chain(2);
    // A start of 0 from the container base is LBA 10, the record just read. The walk stops there
    // without reading it again.
    d.slot(10, 1, 0, 0x05, 0, 2);  // first EBR links to itself
    auto t = detect(d);
    EXPECT_EQ(texts(t), std::vector<std::string>{"extended partition chain loops"});
    EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 2, 5}));
  }
  {
    Disk d = ebr_chain(3);
    // A start of 2 leads to LBA 12, which was already visited. Partition 7 is still listed because
    // each record's own partition is stored before its link is followed.
    d.slot(14, 1, 0, 0x85, 2, 2);  // third links back to the second: A -> B -> C -> B
    auto t = detect(d);
    EXPECT_EQ(texts(t), std::vector<std::string>{"extended partition chain loops"});
    EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 2, 5, 6, 7}));
  }
  {
    Disk d = ebr_chain(2);
    // Clears the AA byte of the second record, leaving the first record's partition valid.
    d.b[12 * SS + 511] = 0;
    auto t = detect(d);
    EXPECT_EQ(texts(t),
              std::vector<std::string>{"EBR at LBA 12 is invalid: missing 55 AA signature"});
  }
  {
    Disk d = ebr_chain(2);
    // The link is added to the container start, 10 + 5000, which gives the LBA in the message.
    d.slot(10, 1, 0, 0x05, 5000, 2);
    auto t = detect(d);
    EXPECT_EQ(texts(t), std::vector<std::string>{"EBR at LBA 5010 is invalid: outside the source"});
  }
  {
    // Slot 0 forms: empty (number unused), zero-length (number used), type 0
    // with a count (listed), past the container (out of bounds).
    Disk d = ebr_chain(4);
    d.slot(10, 0, 0, 0, 0, 0);
    d.slot(12, 0, 0, 0x83, 1, 0);
    d.slot(14, 0, 0, 0x00, 1, 1);
    // The partition covers LBAs 17 to 66 while the container ends before 20. Starting inside is
    // not enough: the last LBA decides, and the entry stays listed.
    d.slot(16, 0, 0, 0x83, 1, 50);
    auto t = detect(d);
    // The empty slot at 10 takes no number and the zero-length one at 12 takes 5, so the two
    // listed partitions are 6 and 7.
    EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 2, 6, 7}));
    EXPECT_EQ(texts(t).at(0), "partition 5 has zero length");
    EXPECT_EQ(t.entries[3].state, PartitionState::OutOfBounds);
    EXPECT_EQ(t.entries[2].state, PartitionState::Normal);
  }
}

TEST(Bounds, OverlapsAndEnds) {
  std::vector<PartitionEntry> e(4);
  auto set = [&](int i, std::uint64_t off, std::uint64_t len, std::uint8_t type = 0x83) {
    e[i].index = static_cast<std::uint32_t>(i + 1);
    e[i].offset = off;
    e[i].length = len;
    e[i].partition_type = PartitionType::mbr(type);
  };
  set(0, 0, 100);
  set(1, 50, 100);
  set(2, 0, 1000, 0x05);       // containers never overlap
  set(3, UINT64_MAX - 1, 10);  // overflowing: length 0 for the checks
  std::vector<W> w;
  // With 120 bytes available, partition 2 ends at 150, partition 3 at 1000 and partition 4 past
  // the 64-bit range. All end findings come before the overlap findings.
  validate_partition_bounds(e, 120, w);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].message(), "partition 2 extends beyond the end of the source");
  EXPECT_EQ(w[1].message(), "partition 3 extends beyond the end of the source");
  EXPECT_EQ(w[2].message(), "partition 4 extends beyond the end of the source");
  // Bytes 50 to 99 are shared. The container in slot 3 covers both partitions but adds no overlap
  // finding.
  EXPECT_EQ(w[3].message(), "partitions 1 and 2 overlap");
  EXPECT_EQ(e[0].state, PartitionState::Suspect);
  EXPECT_EQ(e[1].state, PartitionState::OutOfBounds);  // stays out of bounds
  EXPECT_EQ(e[3].state, PartitionState::OutOfBounds);
}

TEST(Bounds, OverlapFindingsInPairOrder) {
  // Pairs come as (i, j) in table order whatever the positions.
  std::vector<PartitionEntry> e(5);
  // Partitions 1, 2, 3 and 5 lie close together at 500-599, 0-999, 550-559 and 590-609. Partitions
  // 3 and 5 do not meet, so that pair is absent.
  const std::uint64_t ranges[][2] = {{500, 100}, {0, 1000}, {550, 10}, {2000, 10}, {590, 20}};
  for (int i = 0; i < 5; ++i) {
    e[i].index = static_cast<std::uint32_t>(i + 1);
    e[i].offset = ranges[i][0];
    e[i].length = ranges[i][1];
  }
  std::vector<W> w;
  validate_partition_bounds(e, 10000, w);
  std::vector<std::string> got;
  for (auto& x : w) got.push_back(x.message());
  // Sorted by offset, partition 2 would come first. The expected list still begins with partition
  // 1, and each pair names the lower table position first.
  EXPECT_EQ(got,
            (std::vector<std::string>{"partitions 1 and 2 overlap", "partitions 1 and 3 overlap",
                                      "partitions 1 and 5 overlap", "partitions 2 and 3 overlap",
                                      "partitions 2 and 5 overlap"}));
  EXPECT_EQ(e[3].state, PartitionState::Normal);
  EXPECT_EQ(e[4].state, PartitionState::Suspect);
}

TEST(Bounds, HostileOverlapCountIsBounded) {
  // 131,072 identical entries (the most a 16 MiB array holds): all suspect,
  // the listed findings capped, in bounded time.
  std::vector<PartitionEntry> e(131072);
  for (std::size_t i = 0; i < e.size(); ++i) {
    e[i].index = static_cast<std::uint32_t>(i + 1);
    e[i].offset = 4096;
    e[i].length = 4096;
  }
  std::vector<W> w;
  // The entries end at byte 8192, far inside the source, so no end findings mix with the counted
  // overlaps.
  validate_partition_bounds(e, 1 << 20, w);
  EXPECT_EQ(w.size(), MAX_OVERLAP_FINDINGS);
  EXPECT_EQ(w.front().message(), "partitions 1 and 2 overlap");
  // The first partition's pairs alone fill the cap, and the n-th finding is therefore partitions 1
  // and n + 1.
  EXPECT_EQ(w.back().message(),
            fmt::format("partitions 1 and {} overlap", MAX_OVERLAP_FINDINGS + 1));
  // The cap limits the findings, not the marking: entries that no finding names are Suspect as
  // well. ASSERT stops at the first miss instead of printing one failure per entry.
  for (const auto& x : e) ASSERT_EQ(x.state, PartitionState::Suspect);
}

TEST(Gpt, PrimaryAndBackupChoice) {
  // The second part's attributes have bits 0, 2 and 63 set, which become the three flags checked
  // below.
  const std::vector<Disk::Part> parts = {{40, 99, 0, u"root"}, {100, 149, (1ull << 63) | 5, u"b"}};
  {
    Disk d(300);
    d.full_gpt(parts);
    auto t = detect(d);
    EXPECT_EQ(t.scheme, PartitionScheme::Gpt);
    EXPECT_TRUE(t.warnings.empty()) << texts(t).at(0);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].name, "root");
    EXPECT_EQ(t.entries[1].flags, GPT_REQUIRED | GPT_LEGACY_BOOTABLE | GPT_NO_DRIVE_LETTER);
    EXPECT_EQ(t.entries[0].offset, 40u * SS);
    // The last LBA is inclusive: 99 - 40 + 1 = 60 sectors.
    EXPECT_EQ(t.entries[0].length, 60u * SS);
    // Present with value 0, because the protective MBR was parsed, rather than absent.
    EXPECT_EQ(t.disk_signature, 0u);
    // On-disk byte order 0xAB.. read mixed-endian.
    EXPECT_EQ(t.disk_guid->to_string(), "aeadacab-b0af-b2b1-b3b4-b5b6b7b8b9ba");
  }
  {
    // Bad primary header CRC, good backup.
    Disk d(300);
    d.full_gpt(parts);
    // Flipping a bit without resealing leaves the stored CRC out of date.
    d.b[SS + 60] ^= 1;
    auto t = detect(d);
    // One bad header CRC yields a finding of its own, the refusal of the primary with its reason,
    // and the use of the backup.
    ASSERT_EQ(t.warnings.size(), 3u);
    EXPECT_EQ(t.warnings[0].kind(), W::Kind::GptHeaderCrcMismatch);
    EXPECT_TRUE(t.warnings[1].message().starts_with(
        "primary GPT header invalid: header CRC32 mismatch (stored 0x"));
    EXPECT_EQ(t.warnings[2].kind(), W::Kind::BackupGptUsed);
    EXPECT_EQ(t.entries.size(), 2u);
  }
  {
    // Different disk GUIDs: disagree, primary used.
    Disk d(300);
    d.protective_mbr();
    d.gpt(1, 299, 2, parts, 128, 0x10);
    // The backup lists only one partition, so the two entries expected below can only come from
    // the primary.
    d.gpt(299, 1, 267, {{40, 99}}, 128, 0x20);
    auto t = detect(d);
    EXPECT_EQ(texts(t), std::vector<std::string>{"primary and backup GPT headers disagree"});
    EXPECT_EQ(t.entries.size(), 2u);
    // The first four GUID bytes are reversed when decoded, so the first on-disk byte ends up at
    // position 3.
    EXPECT_EQ(t.disk_guid->bytes[3], 0x10);
  }
  {
    // Alternate LBA beyond the source: the backup is not read.
    Disk d(300);
    d.protective_mbr();
    d.gpt(1, 5000, 2, parts);
    auto t = detect(d);
    // An alternate LBA past the end shows up as a header refusal, not as a failed read that would
    // end detection.
    EXPECT_EQ(texts(t), std::vector<std::string>{"backup GPT header invalid: sector too short"});
  }
  {
    // Both refused, without a protective MBR either.
    Disk d(300);
    d.full_gpt(parts);
    // Replaces the protective slot with an ordinary plausible one, so detection falls back to the
    // MBR after both headers are refused.
    d.slot(0, 0, 0, 0x83, 1, 10);
    // 600 exceeds the 512-byte sector. The size is checked before the CRC, so no reseal is needed
    // and no CRC finding appears.
    put_le<std::uint32_t>(d.sector(1), 12, 600);
    d.b[299 * SS] = 'X';
    auto t = detect(d);
    EXPECT_EQ(texts(t),
              (std::vector<std::string>{"primary GPT header invalid: header size 600 is invalid",
                                        "backup GPT header invalid: missing EFI PART signature"}));
    EXPECT_EQ(t.scheme, PartitionScheme::Mbr);
  }
  {
    // No signature at LBA 1: no GPT and nothing said, even with a backup
    // signature at the end... which is then used.
    Disk d(300);
    d.full_gpt(parts);
    std::fill_n(d.b.begin() + SS, SS, 0);
    auto t = detect(d);
    EXPECT_EQ(texts(t),
              (std::vector<std::string>{"primary GPT header invalid: missing EFI PART signature",
                                        "backup GPT header is valid and was used"}));
    // With both signatures gone the refusals themselves are not reported. Only the protective
    // MBR's unmet promise remains.
    std::fill_n(d.b.begin() + 299 * SS, SS, 0);
    t = detect(d);
    EXPECT_EQ(texts(t),
              std::vector<std::string>{"protective MBR present but no valid GPT header was found"});
  }
  {
    // Not protective: the finding comes after the GPT findings.
    Disk d(300);
    d.full_gpt(parts);
    d.b[SS + 60] ^= 1;
    // Offset 446 + 4 is the type byte of the first slot. The rest of the sector stays as it was.
    d.sector(0)[446 + 4] = 0x83;
    auto t = detect(d);
    EXPECT_EQ(t.warnings.back().message(), "GPT present without a protective MBR");
    EXPECT_EQ(t.warnings.size(), 4u);
  }
  {
    // The entries' findings are GPT findings too: they come before it.
    Disk d(300);
    std::u16string bad = u"ab";
    // 0xD800 is a high surrogate with nothing after it, which is not valid UTF-16.
    bad[1] = 0xD800;
    d.full_gpt({{40, 39}, {50, 59, 0, bad}});
    d.sector(0)[446 + 4] = 0x07;
    auto t = detect(d);
    EXPECT_EQ(texts(t), (std::vector<std::string>{"partition 1 has zero length",
                                                  "partition 2 has an invalid UTF-16 name",
                                                  "GPT present without a protective MBR"}));
  }
}

TEST(Gpt, HeaderChecksInOrder) {
  Disk d(300);
  d.full_gpt({{40, 99}});
  // Each case works on its own copy, so changes do not add up. Resealing LBA 1 recomputes the
  // checksum so that the intended check answers instead of the CRC.
  auto check = [&](auto mutate, const std::string& want) {
    Disk c = d;
    mutate(c);
    c.reseal(1);
    auto r = parse_gpt_header(c.sector(1), 1, SS, c.sectors());
    ASSERT_TRUE(std::holds_alternative<GptHeaderError>(r)) << want;
    EXPECT_EQ(std::get<GptHeaderError>(r).message(), want);
  };
  // The fixed header fields take 92 bytes, so 91 is the largest size that is too small.
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 12, 91); }, "header size 91 is invalid");
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 24, 7); },
        "header claims LBA 7 but was read from LBA 1");
  // 192 is above the minimum of 128 but is not 128 times a power of two. The next case, 64, is a
  // power of two below the minimum.
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 84, 192); },
        "partition entry geometry invalid: 128 entries of 192 bytes");
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 84, 64); },
        "partition entry geometry invalid: 128 entries of 64 bytes");
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 80, 0); },
        "partition entry geometry invalid: 0 entries of 128 bytes");
  // 16 MiB is the ceiling: 131,072 entries of 128 bytes pass the geometry
  // check (and then lie outside this small disk); one more entry does not.
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 80, 131072); },
        "partition entry array at LBA 2 lies outside the source");
  check([](Disk& c) { put_le<std::uint32_t>(c.sector(1), 80, 131073); },
        "partition entry geometry invalid: 131073 entries of 128 bytes");
  check(
      [](Disk& c) {
        // The product, 2^63 - 2^31, fits in 64 bits and lies far above the 16 MiB ceiling, so the
        // geometry check refuses it before any array is read.
        put_le<std::uint32_t>(c.sector(1), 80, 0xFFFFFFFF);
        put_le<std::uint32_t>(c.sector(1), 84, 0x80000000);
      },
      "partition entry geometry invalid: 4294967295 entries of 2147483648 bytes");
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 40, 0); },
        "usable LBA range 0..=266 is invalid for 300 sectors");
  // The range ends at 266 because the backup array begins at 267. A start of 267 leaves it
  // inverted by one.
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 40, 267); },
        "usable LBA range 267..=266 is invalid for 300 sectors");
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 72, 0); },
        "partition entry array at LBA 0 lies outside the source");
  // 128 entries of 128 bytes fill 32 sectors. Starting at 269 they would need LBA 300, one past
  // the last.
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 72, 269); },
        "partition entry array at LBA 269 lies outside the source");
  // Adding the 32 array sectors to this LBA would wrap around to 30 and look valid, so the end has
  // to be computed with an overflow check.
  check([](Disk& c) { put_le<std::uint64_t>(c.sector(1), 72, UINT64_MAX - 1); },
        "partition entry array at LBA 18446744073709551614 lies outside the source");
  // The last array sector may be the last sector of the disk.
  Disk c = d;
  put_le<std::uint64_t>(c.sector(1), 72, 268);
  c.reseal(1);
  EXPECT_TRUE(std::holds_alternative<GptHeader>(parse_gpt_header(c.sector(1), 1, SS, 300)));
  // Seven bytes cannot hold the 8-byte signature, which is reported as a short sector and not as a
  // missing signature.
  EXPECT_EQ(std::get<GptHeaderError>(parse_gpt_header(c.sector(1).first(7), 1, SS, 300)).message(),
            "sector too short");
}

TEST(Gpt, EntryForms) {
  {
    Disk d(300);
    std::u16string bad = u"ab";
    bad[1] = 0xD800;
    d.full_gpt({{40, 39}, {50, 59, 0, bad}, {60, 69, 0, u""}});
    auto t = detect(d);
    EXPECT_EQ(texts(t), (std::vector<std::string>{"partition 1 has zero length",
                                                  "partition 2 has an invalid UTF-16 name"}));
    // The zero-length entry is dropped with a warning, and the later ones keep their slot numbers
    // instead of moving up.
    EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{2, 3}));
    // The three bytes after the letter are U+FFFD in UTF-8, put in place of the unpaired
    // surrogate.
    EXPECT_EQ(t.entries[0].name, "a\xEF\xBF\xBD");
    EXPECT_FALSE(t.entries[1].name);
  }
  {
    Disk d(300);
    // LBAs 0 to UINT64_MAX would be 2^64 sectors, a count that does not fit in 64 bits. This ends
    // detection with an error rather than a warning.
    d.full_gpt({{0, UINT64_MAX}});
    auto src = d.source();
    EXPECT_EQ(detect_partition_table(src).error(), VolumeError::integer_overflow());
  }
  {
    Disk d(300);
    // Here the count is only 2, but the first LBA is 2^55, and times 512 its byte offset is 2^64.
    d.full_gpt({{UINT64_MAX / 512 + 1, UINT64_MAX / 512 + 2}});
    auto src = d.source();
    EXPECT_EQ(detect_partition_table(src).error(), VolumeError::integer_overflow());
  }
  {
    // A 36-unit name fills the field without a terminator; slot gaps keep indexes.
    Disk d(300);
    // 36 UTF-16 units are 72 bytes, which fill a 128-byte entry from offset 56 to its end. The
    // middle part is written as an unused slot, so index 2 is missing.
    d.full_gpt({{40, 49, 0, std::u16string(36, u'x')}, {50, 59, 0, u"", 0x00}, {60, 69}});
    auto t = detect(d);
    EXPECT_EQ(indexes(t), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(t.entries[0].name, std::string(36, 'x'));
  }
}

TEST(Gpt, ArrayCrc) {
  const std::vector<Disk::Part> parts = {{40, 99}};
  Disk d(300);
  d.full_gpt(parts);
  // Byte 100 of the sixth entry belongs to an unused slot. The decoded partitions stay the same,
  // and only the array CRC can reveal the change.
  d.b[2 * SS + 128 * 5 + 100] = 1;  // primary array
  auto t = detect(d);
  EXPECT_EQ(texts(t), (std::vector<std::string>{"GPT partition array CRC32 mismatch",
                                                "backup GPT header is valid and was used"}));
  // The entries come from the intact backup, so nothing is marked.
  EXPECT_EQ(t.entries.at(0).state, PartitionState::Normal);
  d.b[267 * SS + 128 * 5 + 100] = 1;  // backup array too
  t = detect(d);
  // With both arrays damaged the mismatch is reported once and no backup use is claimed. The
  // entries are still returned, but as Suspect.
  EXPECT_EQ(texts(t), std::vector<std::string>{"GPT partition array CRC32 mismatch"});
  EXPECT_EQ(t.entries.at(0).state, PartitionState::Suspect);
}

TEST(Gpt, GuidByteOrder) {
  std::array<std::uint8_t, 16> raw{};
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(i);
  // The first three groups, of 4, 2 and 2 bytes, are stored little-endian and come out reversed.
  // The last eight bytes keep their order.
  EXPECT_EQ(gpt_guid(raw).to_string(), "03020100-0504-0706-0809-0a0b0c0d0e0f");
}

TEST(OpenPartition, Windows) {
  auto src = std::make_shared<MemorySource>(std::vector<std::uint8_t>(4096, 7));
  PartitionEntry e;
  e.offset = 1024;
  e.length = 8192;  // runs past the end: clamped
  auto w = open_partition(e, src);
  ASSERT_TRUE(w);
  // Of the 4096 source bytes, 3072 remain after offset 1024.
  EXPECT_EQ((*w)->len(), 3072u);
  // The window has its own identity, so it cannot be mistaken for the whole source.
  EXPECT_NE((*w)->id(), src->id());
  // A start exactly at the end is allowed and gives an empty window. One byte further is an error,
  // which reports the requested length of 8192 rather than a clamped one.
  e.offset = 4096;
  EXPECT_EQ(open_partition(e, src).value()->len(), 0u);
  e.offset = 4097;
  EXPECT_EQ(open_partition(e, src).error(),
            zephrin::block::BlockError::out_of_bounds(4097, 8192, 4096));
}

}  // namespace
}  // namespace zephrin::volume
