// Boot-sector checks, the FAT type by cluster count, loading the FAT with its
// mirror, the error texts and their file-system mapping, and the prober.
#include "zephrin/fat/boot.h"

#include <gtest/gtest.h>

#include <functional>

#include "zephrin/block/memory.h"
#include "zephrin/fat/fat_test_support.h"
#include "zephrin/fat/probe.h"
#include "zephrin/fat/volume.h"

namespace zephrin::fat {
namespace {

using namespace testing;
using kld::base::put_le;

std::vector<std::uint8_t> fat16_sector() { return boot_sector(layout_with_clusters(5000, false)); }
std::vector<std::uint8_t> fat32_sector() { return boot_sector(layout_with_clusters(70000, true)); }

std::string parse_error(const std::vector<std::uint8_t>& b) {
  auto r = parse_fat_boot_sector(b);
  return r ? std::string("ok") : r.error().message();
}

struct BadSector {
  const char* what;
  std::function<std::vector<std::uint8_t>()> make;
  const char* error;
};

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, std::size_t n) {
  b.resize(n);
  return b;
}
std::vector<std::uint8_t> with(std::vector<std::uint8_t> b,
                               const std::function<void(std::vector<std::uint8_t>&)>& f) {
  f(b);
  return b;
}

TEST(FatBootSector, EachFailingCheckHasItsText) {
  const std::vector<BadSector> rows = {
      {"2 bytes", [] { return cut(fat16_sector(), 2); }, "truncated"},
      {"EB 3C 00", [] { return with(fat16_sector(), [](auto& b) { b[2] = 0; }); },
       "no x86 jump instruction"},
      {"E8 jump", [] { return with(fat16_sector(), [](auto& b) { b[0] = 0xE8; }); },
       "no x86 jump instruction"},
      {"10 bytes", [] { return cut(fat16_sector(), 10); }, "truncated"},
      {"12 bytes", [] { return cut(fat16_sector(), 12); }, "truncated"},
      {"256 bytes per sector",
       [] { return with(fat16_sector(), [](auto& b) { put_le<std::uint16_t>(b, 11, 256); }); },
       "bytes per sector 256 unsupported"},
      {"8192 bytes per sector",
       [] { return with(fat16_sector(), [](auto& b) { put_le<std::uint16_t>(b, 11, 8192); }); },
       "bytes per sector 8192 unsupported"},
      {"1536 bytes per sector",
       [] { return with(fat16_sector(), [](auto& b) { put_le<std::uint16_t>(b, 11, 1536); }); },
       "bytes per sector 1536 unsupported"},
      {"13 bytes", [] { return cut(fat16_sector(), 13); }, "truncated"},
      {"3 sectors per cluster", [] { return with(fat16_sector(), [](auto& b) { b[13] = 3; }); },
       "sectors per cluster 3 invalid"},
      {"0 sectors per cluster", [] { return with(fat16_sector(), [](auto& b) { b[13] = 0; }); },
       "sectors per cluster 0 invalid"},
      {"15 bytes", [] { return cut(fat16_sector(), 15); }, "truncated"},
      {"no reserved sectors",
       [] { return with(fat16_sector(), [](auto& b) { put_le<std::uint16_t>(b, 14, 0); }); },
       "reserved sector count is zero"},
      {"16 bytes", [] { return cut(fat16_sector(), 16); }, "truncated"},
      {"0 FATs", [] { return with(fat16_sector(), [](auto& b) { b[16] = 0; }); },
       "FAT count 0 invalid"},
      {"3 FATs", [] { return with(fat16_sector(), [](auto& b) { b[16] = 3; }); },
       "FAT count 3 invalid"},
      {"21 bytes", [] { return cut(fat16_sector(), 21); }, "truncated"},
      {"media EF", [] { return with(fat16_sector(), [](auto& b) { b[21] = 0xEF; }); },
       "media descriptor 0xef invalid"},
      {"media 12", [] { return with(fat16_sector(), [](auto& b) { b[21] = 0x12; }); },
       "media descriptor 0x12 invalid"},
      {"35 bytes", [] { return cut(fat16_sector(), 35); }, "truncated"},
      {"no sectors",
       [] {
         return with(fat16_sector(), [](auto& b) {
           put_le<std::uint16_t>(b, 19, 0);
           put_le<std::uint32_t>(b, 32, 0);
         });
       },
       "total sectors is zero"},
      {"FAT32 layout, 39 bytes", [] { return cut(fat32_sector(), 39); }, "truncated"},
      {"FAT32 layout, no sectors per FAT",
       [] { return with(fat32_sector(), [](auto& b) { put_le<std::uint32_t>(b, 36, 0); }); },
       "sectors per FAT is zero"},
      {"511 bytes", [] { return cut(fat16_sector(), 511); }, "missing 55 AA signature"},
      {"55 AB", [] { return with(fat16_sector(), [](auto& b) { b[511] = 0xAB; }); },
       "missing 55 AA signature"},
      {"data beyond the volume",
       [] { return with(fat16_sector(), [](auto& b) { put_le<std::uint16_t>(b, 19, 40); }); },
       "data region starts beyond the volume"},
      {"65,525 clusters in a FAT16 layout",
       [] {
         auto s = layout_with_clusters(65525, false);
         s.sectors_per_fat = fat_sectors_for(65525, 16);
         return boot_sector(s);
       },
       "cluster count implies FAT32 but the BPB has a FAT16 layout"},
      {"FAT16 without root entries",
       [] {
         auto s = layout_with_clusters(5000, false);
         s.root_entries = 0;
         return boot_sector(s);
       },
       "FAT12/16 volume without root directory entries"},
      {"root cluster 1",
       [] { return with(fat32_sector(), [](auto& b) { put_le<std::uint32_t>(b, 44, 1); }); },
       "root cluster 1 outside the volume"},
      {"root cluster count + 2",
       [] { return with(fat32_sector(), [](auto& b) { put_le<std::uint32_t>(b, 44, 70002); }); },
       "root cluster 70002 outside the volume"},
  };
  for (const BadSector& row : rows)
    EXPECT_EQ(parse_error(row.make()), std::string("invalid FAT boot sector: ") + row.error)
        << row.what;
}

TEST(FatBootSector, AcceptedForms) {
  EXPECT_EQ(parse_error(with(fat16_sector(),
                             [](auto& b) {
                               b[0] = 0xE9;
                               b[1] = 0x00;
                               b[2] = 0x00;
                             })),
            "ok");
  for (int media : {0xF0, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF})
    EXPECT_EQ(parse_error(
                  with(fat16_sector(), [&](auto& b) { b[21] = static_cast<std::uint8_t>(media); })),
              "ok")
        << media;
}

TEST(FatBootSector, TypeFollowsClusterCountAndLayout) {
  struct Row {
    std::uint32_t clusters;
    bool fat32_layout;
    FatType type;
  };
  for (const Row& r : {Row{4084, false, FatType::Fat12}, Row{4085, false, FatType::Fat16},
                       Row{65524, false, FatType::Fat16}, Row{1000, true, FatType::Fat32},
                       Row{65525, true, FatType::Fat32}}) {
    auto b = parse_fat_boot_sector(boot_sector(layout_with_clusters(r.clusters, r.fat32_layout)));
    ASSERT_TRUE(b) << r.clusters << ": " << b.error().message();
    EXPECT_EQ(b->cluster_count, r.clusters);
    EXPECT_EQ(b->fat_type, r.type) << r.clusters;
  }
}

TEST(FatBootSector, DecodedFieldsAndLayout) {
  auto s = layout_with_clusters(5000, false, 8);
  s.label = "MY DISK";
  auto raw = boot_sector(s);
  std::memcpy(&raw[3],
              "A\x01"
              "B  \0XY",
              8);
  auto b = parse_fat_boot_sector(raw);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->oem_name, "A?B  ");  // up to the NUL, not trimmed
  EXPECT_EQ(b->volume_label, "MY DISK");
  EXPECT_EQ(b->fs_type_label, "FAT16");
  EXPECT_EQ(b->bytes_per_sector, 512);
  EXPECT_EQ(b->cluster_size, 4096u);
  EXPECT_EQ(b->fat_offset, 512u);
  EXPECT_EQ(b->fat_size, std::uint64_t{s.sectors_per_fat} * 512);
  EXPECT_EQ(b->root_dir_offset, 512u + 2 * b->fat_size);
  EXPECT_EQ(b->root_dir_size, 16384u);
  EXPECT_EQ(b->data_offset, b->root_dir_offset + 16384);
  EXPECT_EQ(b->volume_serial, 0x12345678u);
  EXPECT_FALSE(b->fsinfo_sector);
  EXPECT_FALSE(b->backup_boot_sector);
  EXPECT_EQ(b->root_cluster, 0u);

  auto s32 = layout_with_clusters(70000, true);
  s32.ext_flags = 0x0081;
  auto sector32 = boot_sector(s32);
  put_le<std::uint16_t>(sector32, 50, 6);
  auto b32 = parse_fat_boot_sector(sector32);
  ASSERT_TRUE(b32);
  EXPECT_EQ(b32->backup_boot_sector, 6);
  EXPECT_EQ(b32->root_cluster, 2u);
  EXPECT_EQ(b32->ext_flags, 0x0081);
  EXPECT_EQ(b32->fsinfo_sector, 1);
  EXPECT_EQ(b32->fs_type_label, "FAT32");
  EXPECT_EQ(b32->root_dir_size, 0u);
}

TEST(FatError, TextsAndFileSystemMapping) {
  using zephrin::block::BlockError;
  struct Row {
    FatError error;
    const char* text;
    const char* fs_text;
  };
  const std::vector<Row> rows = {
      {FatError(BlockError::short_read(512, 100)), "short read: expected 512, received 100",
       "short read: expected 512, received 100"},
      {FatError::integer_overflow(), "integer overflow in FAT structure",
       "integer overflow in filesystem structure"},
      {FatError::invalid_boot_sector("truncated"), "invalid FAT boot sector: truncated",
       "malformed FAT boot sector: truncated"},
      {FatError::invalid_chain("chain too long"), "invalid cluster chain: chain too long",
       "malformed FAT cluster chain: chain too long"},
      {FatError::not_found("x"), "not found: x", "not found: x"},
      {FatError::unsupported("y"), "unsupported: y", "unsupported: y"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.message(), r.text);
    EXPECT_EQ(fat_error_to_fs_error(r.error).message(), r.fs_text);
  }
  EXPECT_EQ(fat_error_to_fs_error(FatError(BlockError::short_read(1, 0))).kind(),
            zephrin::fs::FsError::Kind::Block);
}

TEST(FatTableLoad, ActiveCopyAndMirror) {
  struct Row {
    std::uint16_t ext_flags;
    std::optional<unsigned> marked_copy;  // the copy that gets a distinct entry
    std::uint32_t expect_entry;
    FatMirrorState mirror;
  };
  for (const Row& r : {Row{0x0000, std::nullopt, 0x1234, FatMirrorState::Equal},
                       Row{0x0000, 1u, 0x0FFFFFFF, FatMirrorState::Differ},
                       Row{0x0081, 1u, 0x1234, FatMirrorState::Differ},
                       Row{0x0085, 1u, 0x1234, FatMirrorState::Differ},
                       Row{0x0001, 1u, 0x0FFFFFFF, FatMirrorState::Differ}}) {
    auto layout = layout_with_clusters(70000, true);
    layout.ext_flags = r.ext_flags;
    TestVolume v(layout);
    v.set_fat(9, r.marked_copy ? 0x0FFFFFFF : 0x1234);
    if (r.marked_copy) v.set_fat(9, 0x1234, r.marked_copy);
    auto vol = v.open();
    ASSERT_TRUE(vol) << vol.error().message();
    const auto entry = kld::base::fixed<4>((*vol)->table.bytes, 36);
    ASSERT_TRUE(entry) << r.ext_flags;
    EXPECT_EQ(entry->le32<0>() & 0x0FFFFFFF, r.expect_entry) << r.ext_flags;
    EXPECT_EQ((*vol)->table.mirror, r.mirror) << r.ext_flags;
  }
  // The mirror is compared piece by piece: a difference in its last entry,
  // far past the first piece, still counts.
  for (const bool differ : {false, true}) {
    TestVolume v(layout_with_clusters(70000, true));
    v.set_fat(70001, 0x0FFFFFFF);
    if (differ) v.set_fat(70001, 0x1234, 1u);
    auto vol = v.open();
    ASSERT_TRUE(vol) << vol.error().message();
    ASSERT_GT(v.fat_size(), 262'144u);
    EXPECT_EQ((*vol)->table.mirror, differ ? FatMirrorState::Differ : FatMirrorState::Equal);
  }
}

TEST(FatTableLoad, OneCopyShortSourceAndLimits) {
  auto one = layout_with_clusters(5000, false);
  one.fat_count = 1;
  EXPECT_EQ(TestVolume(one).volume()->table.mirror, FatMirrorState::NotCompared);

  // The source ends inside the first FAT: a shorter table, not an error.
  TestVolume cut(layout_with_clusters(5000, false));
  cut.source()->set_length(cut.fat_offset() + 1000);
  auto vol = cut.open();
  ASSERT_TRUE(vol);
  EXPECT_EQ((*vol)->table.bytes.size(), 1000u);

  // An unreadable mirror is only not compared.
  TestVolume bad(layout_with_clusters(5000, false));
  bad.source()->fail_range(bad.fat_offset() + bad.fat_size() + 10, 1);
  EXPECT_EQ(bad.volume()->table.mirror, FatMirrorState::NotCompared);

  // An unreadable active copy fails the load.
  TestVolume worse(layout_with_clusters(5000, false));
  worse.source()->fail_range(worse.fat_offset() + 10, 1);
  EXPECT_EQ(worse.open().error().kind(), FatError::Kind::Block);

  FatBootSector huge = *parse_fat_boot_sector(fat16_sector());
  huge.fat_size = MAX_FAT_BYTES + 512;
  zephrin::block::MemorySource empty({});
  EXPECT_EQ(load_fat_table(empty, huge).error().message(),
            "unsupported: FAT of 268435968 bytes exceeds the in-memory limit");

  auto small = std::make_shared<zephrin::block::MemorySource>(std::vector<std::uint8_t>(511));
  EXPECT_EQ(open_fat_volume(small).error().message(),
            "read out of bounds: offset=0, length=512, source length=511");
}

TEST(FatTableLoad, ReadClipped) {
  zephrin::block::MemorySource src(std::vector<std::uint8_t>(100, 7));
  EXPECT_EQ(read_clipped(src, 90, 50)->size(), 10u);
  EXPECT_EQ(read_clipped(src, 100, 50)->size(), 0u);
  EXPECT_EQ(read_clipped(src, 500, 50)->size(), 0u);
}

std::vector<zephrin::fs::ProbeFinding> findings(
    std::initializer_list<std::pair<const char*, bool>> l) {
  std::vector<zephrin::fs::ProbeFinding> out;
  for (auto [t, s] : l) out.push_back({t, s});
  return out;
}

TEST(FatProbe, ConfidenceAndEvidence) {
  using zephrin::fs::FileSystemKind;
  zephrin::block::MemorySource tiny(std::vector<std::uint8_t>(100));
  auto m = probe_fat(tiny);
  EXPECT_EQ(m->kind, FileSystemKind::Fat32);
  EXPECT_EQ(m->confidence, 0);
  EXPECT_EQ(m->findings, findings({{"source shorter than a boot sector", false}}));

  zephrin::block::MemorySource zeros(std::vector<std::uint8_t>(4096));
  m = probe_fat(zeros);
  EXPECT_EQ(m->confidence, 0);
  EXPECT_EQ(m->findings,
            findings({{"not a FAT boot sector: invalid FAT boot sector: no x86 jump instruction",
                       false}}));

  TestVolume v(layout_with_clusters(5000, false));
  m = probe_fat(*v.source());
  EXPECT_EQ(m->kind, FileSystemKind::Fat16);
  EXPECT_EQ(m->confidence, 92);
  EXPECT_EQ(m->findings, findings({{"BIOS Parameter Block fields are valid", true},
                                   {"5000 data clusters imply FAT16", true},
                                   {"55 AA boot signature present", true},
                                   {"FAT[0] carries the media descriptor", true},
                                   {"type label FAT16", true}}));

  v.set_fat(0, 0xFFF0);
  EXPECT_EQ(probe_fat(*v.source())->confidence, 60);
  EXPECT_EQ(probe_fat(*v.source())->findings[3].text, "FAT[0] does not carry the media descriptor");

  // Cut in the middle: at most 70, with the reason.
  TestVolume c(layout_with_clusters(5000, false));
  c.source()->set_length(c.source()->len() / 2);
  m = probe_fat(*c.source());
  EXPECT_EQ(m->confidence, 70);
  EXPECT_EQ(m->findings[4], (zephrin::fs::ProbeFinding{"declared size exceeds the source", false}));

  // Cut inside the FAT's first bytes: the media check is skipped.
  TestVolume d(layout_with_clusters(100, false));
  d.source()->set_length(d.fat_offset() + 3);
  m = probe_fat(*d.source());
  EXPECT_EQ(m->kind, FileSystemKind::Fat12);
  EXPECT_EQ(m->confidence, 70);

  TestVolume e(layout_with_clusters(70000, true));
  e.source()->fail_range(e.fat_offset(), 4);
  EXPECT_FALSE(probe_fat(*e.source()));
  EXPECT_FALSE(FatProbe().probe(*e.source()));
  EXPECT_EQ(FatProbe().kind(), FileSystemKind::Fat32);
}

}  // namespace
}  // namespace zephrin::fat
