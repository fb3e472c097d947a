// Boot sector checks, the boot-region checksum, the prober, the FAT load and
// opening a volume.
#include <gtest/gtest.h>

#include <functional>

#include "zephrin/block/sparse_source_test_support.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/exfat/probe.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {
namespace {

using testing::TestVolume;

// Copies only the first 512 bytes of a default test volume, so the parser cases start from a
// sector that passes and can resize or damage their own copy.
std::vector<std::uint8_t> good_sector() {
  TestVolume v;
  return {v.bytes.begin(), v.bytes.begin() + 512};
}

// Checks stored fields and derived ones together: the cluster size is not stored but comes from
// 512 bytes times 8 sectors, which is 4096.
TEST(ExFatBootSector, ParsesTheFields) {
  TestVolume v;
  auto b = parse_exfat_boot_sector(std::span(v.bytes).first(512));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->bytes_per_sector, 512u);
  EXPECT_EQ(b->sectors_per_cluster, 8u);
  EXPECT_EQ(b->cluster_size, 4096u);
  EXPECT_EQ(b->cluster_count, 64u);
  EXPECT_EQ(b->root_cluster, 4u);
  EXPECT_EQ(b->fat_offset, 24u);
  EXPECT_EQ(b->cluster_heap_offset_bytes, v.heap);
  EXPECT_EQ(b->volume_serial, 0x1234ABCDu);
  EXPECT_EQ(b->revision_major, 1);
  EXPECT_EQ(b->revision_minor, 0);
  EXPECT_EQ(b->percent_in_use, 3);
  // Heap clusters are numbered from 2, so cluster 2 starts at the heap itself and cluster 5 lies
  // (5 - 2) * 4096 = 12288 bytes after it.
  EXPECT_EQ(b->cluster_offset(2), v.heap);
  EXPECT_EQ(b->cluster_offset(5), v.heap + 3 * 4096);
}

// Each case spoils one thing in a valid sector and expects the message of the first check that
// notices. A short buffer fails at the first check needing the lost bytes, so the cut cases also
// pin the order of the checks.
TEST(ExFatBootSector, ChecksInOrder) {
  using Change = std::function<void(std::vector<std::uint8_t>&)>;
  // The returned closure captures by value because it runs long after this helper has returned;
  // references to the parameters would dangle.
  auto set = [](std::size_t at, std::uint8_t v) { return [=](auto& b) { b[at] = v; }; };
  auto set32 = [](std::size_t at, std::uint32_t v) {
    return [=](auto& b) { kld::base::put_le<std::uint32_t>(b, at, v); };
  };
  // The lengths sit just below a boundary. The OEM name ends at byte 10, so 10 bytes are one too
  // few; the must-be-zero region ends at byte 63; percent in use is byte 112, so 112 bytes miss
  // it. With 200 bytes the fields are all there and only the signature at 510 is lost.
  auto cut = [](std::size_t n) { return [=](auto& b) { b.resize(n); }; };
  struct Case {
    const char* name;
    Change change;
    const char* error;  // nullptr: accepted
  };
  // Limits are tested from both sides. With 512-byte sectors a cluster shift of 16 gives 2^(9+16)
  // bytes, or 32 MiB, and passes, while 17 fails. With 64 clusters the heap runs from 2 to 65, so
  // root cluster 65 passes and 66 fails.
  const Case cases[] = {
      {"OEM with NUL", [](auto& b) { b[8] = 0; }, "OEM name is not EXFAT"},
      {"10 bytes", cut(10), "OEM name is not EXFAT"},
      {"byte 40 set", set(40, 1), "must-be-zero region is not zero"},
      {"63 bytes", cut(63), "must-be-zero region is not zero"},
      {"112 bytes", cut(112), "truncated"},
      {"sector shift 8", set(108, 8), "bytes-per-sector shift 8 invalid"},
      {"sector shift 13", set(108, 13), "bytes-per-sector shift 13 invalid"},
      {"32 MiB clusters", set(109, 16), nullptr},
      {"cluster shift 17", set(109, 17), "sectors-per-cluster shift 17 invalid"},
      {"no FAT", set(110, 0), "FAT count 0 invalid"},
      {"three FATs", set(110, 3), "FAT count 3 invalid"},
      {"200 bytes", cut(200), "missing 55 AA signature"},
      {"bad signature", set(511, 0x55), "missing 55 AA signature"},
      {"heap offset 0", set32(88, 0), "region offsets are invalid"},
      {"FAT offset 23", set32(80, 23), "region offsets are invalid"},
      {"FAT length 0", set32(84, 0), "region offsets are invalid"},
      {"no clusters", set32(92, 0), "region offsets are invalid"},
      {"root cluster 1", set32(96, 1), "root cluster 1 outside the heap"},
      {"root past the heap", set32(96, 66), "root cluster 66 outside the heap"},
      {"root at the heap end", set32(96, 65), nullptr},
      {"heap at the volume end",
       [](std::vector<std::uint8_t>& b) {
         // The heap offset is the four bytes from 88 to 91, hence a view of 92 bytes.
         const auto heap = kld::base::fixed<92>(b);
         // ASSERT_TRUE returns from the enclosing function, which must return void; here it leaves
         // only this lambda, not the test.
         ASSERT_TRUE(heap);
         // Makes the volume length at byte 72 equal to the heap offset. The heap would then start
         // at the first sector after the volume, so equality must already be rejected.
         kld::base::put_le<std::uint64_t>(b, 72, heap->le32<88>());
       },
       "cluster heap starts beyond the volume"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage or shortened length out of the next.
    auto bytes = good_sector();
    c.change(bytes);
    auto r = parse_exfat_boot_sector(bytes);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next check reads error(), which needs a failed
      // result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), std::string("invalid exFAT boot sector: ") + c.error)
          << c.name;
    }
  }
}

// Runs two checks over the same damage. The state compares only the first word of the checksum
// sector, while the region check wants every word to match, so a flip at byte 11 * 512 + 8, in the
// third word, gives Match from one and false from the other.
TEST(ExFatBootChecksum, States) {
  struct Case {
    const char* name;
    std::function<void(TestVolume&)> change;
    BootChecksumState state;
    bool every_word_matches;  // the whole checksum sector repeats the sum
  };
  const Case cases[] = {
      {"intact", [](TestVolume&) {}, BootChecksumState::Match, true},
      {"volume flags and percent in use are left out",
       [](TestVolume& v) {
         // Both bytes change after the stored sum was made and it is not renewed, so a sum that
         // included either of them would mismatch.
         v.bytes[106] = 0x02;
         v.bytes[112] = 55;
       },
       BootChecksumState::Match, true},
      {"first value of the checksum sector", [](TestVolume& v) { v.bytes[11 * 512] ^= 1; },
       BootChecksumState::Mismatch, false},
      {"only a later value damaged", [](TestVolume& v) { v.bytes[11 * 512 + 8] ^= 1; },
       BootChecksumState::Match, false},
      {"a boot code byte", [](TestVolume& v) { v.bytes[300] = 7; }, BootChecksumState::Mismatch,
       false},
      {"region cut short", [](TestVolume& v) { v.bytes.resize(11 * 512); },
       BootChecksumState::Unknown, false},
  };
  for (const Case& c : cases) {
    // The region cut to 11 sectors still holds everything that is summed but not the stored sum,
    // so the result is Unknown from the source and false from the buffer.
    TestVolume v;
    c.change(v);
    EXPECT_EQ(exfat_boot_checksum_state(*v.source(), 512), c.state) << c.name;
    EXPECT_EQ(exfat_boot_region_checksum_ok(v.bytes, 512), c.every_word_matches) << c.name;
  }
}

// Findings are compared as a vector, so their order matters as well as their text. A sector with
// the right OEM name that fails validation still scores 25; without the name the score is 0.
TEST(ExFatProbe, ConfidenceAndEvidence) {
  using F = zephrin::fs::ProbeFinding;
  const F geometry{"valid geometry: 512 bytes/sector, 4096 bytes/cluster, 64 clusters", true};
  struct Case {
    const char* name;
    std::function<void(TestVolume&)> change;
    std::uint8_t confidence;
    std::vector<F> findings;
  };
  const Case cases[] = {
      {"intact",
       [](TestVolume&) {},
       96,
       {{"OEM name is EXFAT", true}, geometry, {"boot region checksum matches", true}}},
      {"checksum damaged",
       [](TestVolume& v) { v.bytes[11 * 512] ^= 1; },
       90,
       {{"OEM name is EXFAT", true}, geometry, {"boot region checksum mismatch", false}}},
      {"checksum damaged and declared longer than the image",
       [](TestVolume& v) {
         // Declares one sector more than the image holds. The checksum byte is flipped after
         // finish(), so nothing that finish() writes can undo the damage.
         v.volume_length = v.bytes.size() / 512 + 1;
         v.finish();
         v.bytes[11 * 512] ^= 1;
       },
       75,
       {{"OEM name is EXFAT", true},
        geometry,
        {"boot region checksum mismatch", false},
        {"declared volume length exceeds the source", false}}},
      {"bad FAT count",
       [](TestVolume& v) { v.bytes[110] = 3; },
       25,
       {{"OEM name is EXFAT", true},
        {"boot sector fails validation: invalid exFAT boot sector: FAT count 3 invalid", false}}},
      {"another file system",
       [](TestVolume& v) { std::copy_n("NTFS    ", 8, v.bytes.begin() + 3); },
       0,
       {{"OEM name is not EXFAT", false}}},
      {"shorter than a sector",
       [](TestVolume& v) { v.bytes.resize(511); },
       0,
       {{"source shorter than a boot sector", false}}},
  };
  for (const Case& c : cases) {
    TestVolume v;
    c.change(v);
    auto m = probe_exfat(*v.source());
    // A source that is not exFAT, or is too short, still yields a result with confidence 0 and a
    // finding, not an error.
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->kind, zephrin::fs::FileSystemKind::ExFat) << c.name;
    EXPECT_EQ(m->confidence, c.confidence) << c.name;
    EXPECT_EQ(m->findings, c.findings) << c.name;
  }
  ExFatProbe probe;
  EXPECT_EQ(probe.kind(), zephrin::fs::FileSystemKind::ExFat);
}

// Builds the geometry by hand, without the parser, so FAT lengths and counts can be chosen freely.
// Fields not set here keep their zero defaults.
ExFatBootSector fat_geometry(std::uint32_t fat_length, std::uint8_t fat_count,
                             std::uint16_t flags) {
  ExFatBootSector b;
  b.bytes_per_sector = 512;
  b.fat_offset = 24;
  b.fat_length = fat_length;
  b.fat_count = fat_count;
  b.volume_flags = flags;
  b.cluster_count = 100;
  return b;
}

TEST(ExFatFat, LoadsTheActiveCopy) {
  std::vector<std::uint8_t> bytes(26 * 512, 0);
  // With a FAT length of one sector, the first copy is sector 24 and the second is sector 25.
  // Different fill bytes let the first loaded byte tell which copy was read.
  std::fill(bytes.begin() + 24 * 512, bytes.begin() + 25 * 512, 0x11);
  std::fill(bytes.begin() + 25 * 512, bytes.end(), 0x22);
  zephrin::block::MemorySource source(bytes);
  struct Case {
    std::uint8_t fats;
    std::uint16_t flags;
    std::uint8_t expect;
  };
  // The last case sets the second-FAT flag on a volume with one FAT; the flag must then be ignored
  // and the first copy loaded.
  for (const Case c : {Case{2, 1, 0x22}, Case{2, 0, 0x11}, Case{1, 1, 0x11}}) {
    auto fat = read_exfat_fat(source, fat_geometry(1, c.fats, c.flags));
    ASSERT_TRUE(fat);
    ASSERT_EQ(fat->bytes.size(), 512u);
    EXPECT_EQ(fat->bytes[0], c.expect) << int(c.fats) << " FATs, flags " << c.flags;
  }
  // Cut short by the end of the source: loaded short, lookups fail later.
  auto cut = read_exfat_fat(source, fat_geometry(4, 1, 0));
  ASSERT_TRUE(cut);
  // Four sectors are asked for from sector 24, but the source ends at 26, leaving 2 * 512 = 1024
  // bytes. That is 256 entries of four bytes, so 255 is the last one and 256 has no value.
  EXPECT_EQ(cut->bytes.size(), 1024u);
  EXPECT_EQ(cut->entry(255), 0x22222222u);
  EXPECT_EQ(cut->entry(256), std::nullopt);
}

// The limit is inclusive: a FAT of exactly 268435456 bytes loads and one sector more is refused.
TEST(ExFatFat, InMemoryLimit) {
  const std::uint32_t sectors = 268'435'456 / 512;
  // The 4096 spare bytes make the larger FAT fit in the source too, so its refusal can come only
  // from the limit and not from the end of the source.
  zephrin::block::testing::SparseSource source(24 * 512 + 268'435'456 + 4096);
  auto full = read_exfat_fat(source, fat_geometry(sectors, 1, 0));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->bytes.size(), 268'435'456u);
  auto over = read_exfat_fat(source, fat_geometry(sectors + 1, 1, 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "unsupported: FAT of 268435968 bytes exceeds the in-memory limit");
}

TEST(ExFatOpen, ReadsLabelAndBitmap) {
  TestVolume v;
  v.alloc(9);
  auto volume = open_exfat_volume(v.source());
  ASSERT_TRUE(volume) << volume.error().message();
  EXPECT_EQ((*volume)->label, "KLD");
  EXPECT_EQ((*volume)->boot_checksum, BootChecksumState::Match);
  ASSERT_TRUE((*volume)->bitmap);
  // One bit per cluster: 64 clusters need 8 bytes.
  EXPECT_EQ((*volume)->bitmap->bytes.size(), 8u);
  EXPECT_EQ(exfat_cluster_state(**volume, 9), ClusterState::Allocated);
  EXPECT_EQ(exfat_cluster_state(**volume, 10), ClusterState::Free);
  // The root directory occupies cluster 4 alone, so its FAT entry is the end-of-chain mark.
  EXPECT_EQ((*volume)->fat.entry(4), 0xFFFFFFFFu);
}

// Appends a bitmap entry to the root: first cluster and length.
void bitmap_entry(TestVolume& v, std::uint32_t first, std::uint64_t length) {
  std::vector<std::uint8_t> e(32, 0);
  // 0x81 is the type of an allocation bitmap entry in use; without the top bit it becomes 0x01,
  // the deleted form.
  e[0] = 0x81;
  kld::base::put_le<std::uint32_t>(e, 20, first);
  kld::base::put_le<std::uint64_t>(e, 24, length);
  v.append(TestVolume::ROOT, e);
}

TEST(ExFatOpen, LastBitmapThatLoadsWins) {
  {
    // The second entry (cluster 5, all set) loads after the first.
    TestVolume v;
    // Ends the chain at cluster 5, so the second bitmap is a readable chain of one cluster.
    v.fat(5, 0xFFFFFFFF);
    v.fill_cluster(5, 0xFF);
    bitmap_entry(v, 5, 8);
    auto volume = open_exfat_volume(v.source());
    ASSERT_TRUE(volume);
    EXPECT_EQ((*volume)->bitmap->bytes, std::vector<std::uint8_t>(8, 0xFF));
  }
  {
    // The second entry lies outside the heap: the first stays.
    TestVolume v;
    bitmap_entry(v, 500, 8);
    auto volume = open_exfat_volume(v.source());
    ASSERT_TRUE(volume);
    ASSERT_TRUE((*volume)->bitmap);
    // 0x07 sets bits 0 to 2. Bit 0 stands for cluster 2, so clusters 2, 3 and 4 are in use, as in
    // the first bitmap.
    EXPECT_EQ((*volume)->bitmap->bytes[0], 0x07);
  }
  {
    // Too large to hold: no bitmap, the volume still opens.
    TestVolume v;
    // The original bitmap entry is the second 32-byte slot of the root. Left in use, it would load
    // and hide the result of the oversized one.
    v.bytes[v.cluster_offset(TestVolume::ROOT) + 32] = 0x01;  // the first entry deleted
    bitmap_entry(v, 2, 268'435'457);
    auto volume = open_exfat_volume(v.source());
    ASSERT_TRUE(volume);
    EXPECT_FALSE((*volume)->bitmap);
  }
}

TEST(ExFatOpen, FailsWithoutItsRootDirectory) {
  TestVolume v;
  // Leaves 100 bytes of the root's 4096-byte cluster, so reading the directory fails in the block
  // layer and the error keeps that kind.
  v.bytes.resize(v.cluster_offset(TestVolume::ROOT) + 100);
  auto volume = open_exfat_volume(v.source());
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error().kind(), ExFatError::Kind::Block);

  TestVolume bad;
  bad.bytes[3] = 'X';
  auto not_exfat = open_exfat_volume(bad.source());
  ASSERT_FALSE(not_exfat);
  EXPECT_EQ(not_exfat.error().message(), "invalid exFAT boot sector: OEM name is not EXFAT");
  EXPECT_EQ(exfat_error_to_fs_error(not_exfat.error()).message(),
            "malformed exFAT boot sector: OEM name is not EXFAT");
}

// Most kinds map to their direct counterpart, but a malformed structure changes its wording:
// "exFAT structure" becomes "exFAT directory" in the file-system error.
TEST(ExFatError, MapsOntoTheFileSystemError) {
  using zephrin::fs::FsError;
  const auto block = zephrin::block::BlockError::short_read(10, 4);
  EXPECT_EQ(exfat_error_to_fs_error(block), FsError(block));
  EXPECT_EQ(exfat_error_to_fs_error(ExFatError::integer_overflow()), FsError::integer_overflow());
  EXPECT_EQ(ExFatError::integer_overflow().message(), "integer overflow in exFAT structure");
  EXPECT_EQ(exfat_error_to_fs_error(ExFatError::malformed("FAT truncated")).message(),
            "malformed exFAT directory: FAT truncated");
  EXPECT_EQ(ExFatError::malformed("FAT truncated").message(),
            "malformed exFAT structure: FAT truncated");
  EXPECT_EQ(exfat_error_to_fs_error(ExFatError::not_found("x")), FsError::not_found("x"));
  EXPECT_EQ(exfat_error_to_fs_error(ExFatError::unsupported("y")), FsError::unsupported("y"));
}

}  // namespace
}  // namespace zephrin::exfat
