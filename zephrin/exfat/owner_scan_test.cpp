// The strict owner scan: its preconditions, what it accepts and what it
// rejects.
#include "zephrin/exfat/owner_scan.h"

#include <gtest/gtest.h>

#include <functional>

#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {
namespace {

using testing::FileSpec;
using testing::TestVolume;
using zephrin::fs::DirectoryOwnerScan;
using zephrin::fs::Extent;

// Flag value 3 sets the bit for a contiguous file without a FAT chain. Value 1 leaves that bit
// clear, so the clusters are found through the FAT and a case must also call chain() for files of
// several clusters.
FileSpec file(std::u16string name, std::uint32_t first, std::uint64_t length, bool contiguous) {
  FileSpec f(std::move(name), first, length);
  f.flags = contiguous ? 3 : 1;
  return f;
}

// The length of 4096 is one cluster here, so a directory made this way needs a single end-of-chain
// FAT entry, as Layout writes for cluster 20.
FileSpec directory(std::u16string name, std::uint32_t first) {
  FileSpec f(std::move(name), first, 4096);
  f.attributes = ATTR_DIRECTORY;
  return f;
}

// a.txt: clusters 10-11 without a chain; b.bin: chain 12, 14; sub holds c.txt.
struct Layout {
  TestVolume t;
  std::uint64_t a = 0, b = 0, c = 0;
  // add_file returns the position of the set it wrote. The tests use it both as the expected
  // object id and as the base for damaging single bytes of the set.
  Layout() {
    a = t.add_file(TestVolume::ROOT, file(u"a.txt", 10, 5000, true));
    b = t.add_file(TestVolume::ROOT, file(u"b.bin", 12, 6000, false));
    t.add_file(TestVolume::ROOT, directory(u"sub", 20));
    c = t.add_file(20, file(u"c.txt", 21, 100, true));
    // Cluster 13 is left out on purpose: b.bin's 6000 bytes need two clusters, and the gap forces
    // two extents.
    t.chain({12, 14});
    t.fat(20, 0xFFFFFFFF);
    // Every cluster the files and sub use must be marked here, since the scan rejects a set whose
    // clusters are free in the bitmap.
    for (std::uint32_t k : {10, 11, 12, 14, 20, 21}) t.alloc(k);
  }
};

// Opens the image through open_exfat_volume first, so a fixture reaches the scan only if the
// tolerant opening accepts it. The default limit equals OWNER_SCAN_MAX_ENTRIES.
DirectoryOwnerScan scan(const TestVolume& t, std::uint64_t limit = 512,
                        zephrin::fs::StopPredicate stop = {}) {
  auto v = open_exfat_volume(t.source());
  EXPECT_TRUE(v) << v.error().message();
  return scan_exfat_owners(**v, limit, stop);
}

std::vector<std::string> names(const DirectoryOwnerScan& r) {
  std::vector<std::string> out;
  for (const auto& o : r.owners) out.push_back(o.name.value_or("?"));
  return out;
}

TEST(ExFatOwnerScan, AcceptsAnOrderlyVolume) {
  Layout l;
  const auto r = scan(l.t);
  EXPECT_FALSE(r.incomplete);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_TRUE(r.walk_started);
  EXPECT_EQ(r.secondary_count, 0u);
  // The sum is 17. Each set takes three entries of 32 bytes: file, stream extension and one name
  // entry. The end marker of each directory counts as examined too.
  EXPECT_EQ(r.examined, 3u + 3 + 3 + 3 + 1 + 3 + 1);  // system, three sets, end; c.txt, end
  ASSERT_EQ(r.owners.size(), 3u);
  const TestVolume& t = l.t;
  EXPECT_EQ(r.owners[0].name, "a.txt");
  // 5000 bytes round up to two clusters of 4096. Clusters 10 and 11 adjoin, so they form one
  // extent of 8192 bytes; extents cover whole clusters, not the file length.
  EXPECT_EQ(r.owners[0].extents, (std::vector<Extent>{{t.cluster_offset(10), 8192}}));
  EXPECT_EQ(r.owners[0].id, zephrin::fs::FileSystemObjectId(zephrin::fs::ExFatObject{l.a}));
  EXPECT_EQ(r.owners[1].extents,
            (std::vector<Extent>{{t.cluster_offset(12), 4096}, {t.cluster_offset(14), 4096}}));
  // c.txt comes last because the root is read to its end before the queued directory sub is
  // opened.
  EXPECT_EQ(r.owners[2].name, "c.txt");
  EXPECT_EQ(r.owners[2].id, zephrin::fs::FileSystemObjectId(zephrin::fs::ExFatObject{l.c}));
}

// Each volume precondition, and each check of the boot region and the root,
// stops the scan with nothing accepted and one rejection.
TEST(ExFatOwnerScan, Preconditions) {
  using Change = std::function<void(TestVolume&)>;
  struct Case {
    const char* name;
    std::function<DirectoryOwnerScan()> run;
  };
  // The orderly layout with one change made to it.
  auto on_layout = [](Change change) {
    // The layout is built inside the returned function, so each case changes an image of its own.
    return [=] {
      Layout l;
      change(l.t);
      return scan(l.t);
    };
  };
  // For cases that edit geometry fields: finish() has to follow the edit. The checksum cases skip
  // it and flip image bytes directly, since the stored checksum must stay wrong.
  auto boot = [&](Change edit) {
    return on_layout([=](TestVolume& t) {
      edit(t);
      t.finish();
    });
  };
  // Appends a raw 32-byte root entry: type in byte 0, flags in byte 1, first cluster at 20 and
  // length at 24, both little-endian. The cases that patch an existing entry use the same offsets:
  // the bitmap entry starts at byte 32 of the root and the up-case entry at 64.
  auto root_entry = [&](std::uint8_t type, std::uint8_t flags, std::uint32_t first,
                        std::uint64_t length) {
    return on_layout([=](TestVolume& t) {
      std::vector<std::uint8_t> e(32, 0);
      e[0] = type;
      e[1] = flags;
      kld::base::put_le<std::uint32_t>(e, 20, first);
      kld::base::put_le<std::uint64_t>(e, 24, length);
      t.append(TestVolume::ROOT, e);
    });
  };
  const Case cases[] = {
      {"two FATs", boot([](TestVolume& t) { t.fat_count = 2; })},
      {"revision 1.1", boot([](TestVolume& t) { t.revision_minor = 1; })},
      {"volume dirty", boot([](TestVolume& t) { t.volume_flags = 2; })},
      {"boot checksum mismatch", on_layout([](TestVolume& t) { t.bytes[11 * 512] ^= 1; })},
      {"volume longer than the source",
       boot([](TestVolume& t) { t.volume_length = t.bytes.size() / 512 + 1; })},
      {"heap overlapping the FAT",
       boot([](TestVolume& t) { t.fat_length = t.heap_sector - t.fat_offset + 1; })},
      {"FAT shorter than the cluster count needs",
       [] {
         // One sector of 512 bytes holds 128 FAT entries of four bytes. The first two are
         // reserved, which leaves room for 126 clusters, too few for this larger volume.
         TestVolume t(200);
         t.fat_length = 1;
         t.finish();
         return scan(t);
       }},
      {"heap end past the volume",
       boot([](TestVolume& t) { t.volume_length = t.bytes.size() / 512 - 1; })},
      {"cancelled before it starts", [] { return scan(Layout().t, 512, [] { return true; }); }},
      {"boot sector changed since the volume was opened",
       [] {
         // Only the in-memory copy is altered; the image keeps its old serial. The scan can notice
         // the difference only by reading the boot sector again and comparing it with the volume
         // it was given.
         Layout l;
         auto v = open_exfat_volume(l.t.source());
         ExFatVolume changed = **v;
         changed.boot.volume_serial ^= 1;
         return scan_exfat_owners(changed, 512, {});
       }},
      {"only the first checksum value right",
       on_layout([](TestVolume& t) { t.bytes[11 * 512 + 508] ^= 1; })},
      {"second bitmap entry", root_entry(0x81, 1, 2, 8)},
      {"bitmap length not the cluster count's",
       on_layout([](TestVolume& t) { t.bytes[t.cluster_offset(TestVolume::ROOT) + 32 + 24] = 9; })},
      {"up-case table of 0 bytes",
       on_layout([](TestVolume& t) { t.bytes[t.cluster_offset(TestVolume::ROOT) + 64 + 24] = 0; })},
      {"bitmap cluster shared with the root", on_layout([](TestVolume& t) {
         t.bytes[t.cluster_offset(TestVolume::ROOT) + 32 + 20] = TestVolume::ROOT;
       })},
      {"root cluster free in the bitmap",
       on_layout([](TestVolume& t) { t.alloc(TestVolume::ROOT, false); })},
  };
  // Exactly one rejection is expected, so a failed precondition must end the scan instead of being
  // followed by further counts. walk_started is true even for the case cancelled at once.
  for (const Case& c : cases) {
    const DirectoryOwnerScan r = c.run();
    EXPECT_TRUE(r.owners.empty()) << c.name;
    EXPECT_EQ(r.skipped, 1u) << c.name;
    EXPECT_TRUE(r.incomplete) << c.name;
    EXPECT_TRUE(r.walk_started) << c.name;
  }
}

TEST(ExFatOwnerScan, RejectsDoubtfulSets) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> change;
    std::vector<std::string> owners;
    std::uint64_t rejected;
  };
  // Adds the set to cluster 20, behind c.txt, without marking its clusters in the bitmap. That
  // suffices for cases whose files own nothing or are meant to be refused.
  auto add = [](FileSpec f) { return [=](Layout& l) { l.t.add_file(20, f); }; };
  const Case cases[] = {
      {"name entry flag byte 1",
       [](Layout& l) {
         // The name entry is the third of the set, at byte 64, so byte 65 holds its flags. Cluster
         // 22 is marked and the 96 bytes are resealed after the edit, which leaves the flag as the
         // only reason to reject.
         const std::uint64_t at = l.t.add_file(20, file(u"flagged", 22, 10, true));
         l.t.alloc(22);
         l.t.bytes[at + 65] = 1;
         testing::reseal(std::span(l.t.bytes).subspan(at, 96), false);
       },
       {"a.txt", "b.bin", "c.txt"},
       1},
      {"colon in the name",
       [](Layout& l) { l.t.alloc(22), l.t.add_file(20, file(u"a:b", 22, 10, true)); },
       {"a.txt", "b.bin", "c.txt"},
       1},
      {"first cluster 0 with data",
       add(file(u"zero.txt", 0, 10, true)),
       {"a.txt", "b.bin", "c.txt"},
       1},
      {"empty file owns nothing",
       add(file(u"empty.txt", 0, 0, true)),
       {"a.txt", "b.bin", "c.txt"},
       0},
      {"clusters free in the bitmap",
       add(file(u"free.txt", 40, 10, true)),
       {"a.txt", "b.bin", "c.txt"},
       1},
      {"checksum damaged", [](Layout& l) { l.t.bytes[l.c + 2] ^= 1; }, {"a.txt", "b.bin"}, 1},
      {"chain longer than the length",
       [](Layout& l) {
         // 6000 bytes need two clusters, so a third link in the chain contradicts the length even
         // though cluster 15 is marked as allocated.
         l.t.chain({12, 14, 15}), l.t.alloc(15);
       },
       {"a.txt", "c.txt"},
       1},
      {"file and subdirectory share a cluster",
       [](Layout& l) { l.t.add_file(20, directory(u"shared", 21)); },
       {"a.txt", "b.bin", "c.txt"},
       1},
      {"deleted set with an in-use secondary",
       [](Layout& l) {
         // Type 0xC1 has the in-use bit set, which contradicts the deleted primary entry before
         // it. The expected owners lack c.txt although its set comes earlier in the same
         // directory: a contradiction like this costs the directory all its files, yet counts as
         // one rejection.
         FileSpec f = file(u"gone", 23, 10, true);
         f.deleted = true;
         const std::uint64_t at = l.t.add_file(20, f);
         l.t.bytes[at + 64] = 0xC1;
       },
       {"a.txt", "b.bin"},
       1},
  };
  for (const Case& c : cases) {
    Layout l;
    c.change(l);
    const auto r = scan(l.t);
    EXPECT_EQ(names(r), c.owners) << c.name;
    EXPECT_EQ(r.skipped, c.rejected) << c.name;
    EXPECT_EQ(r.incomplete, c.rejected > 0) << c.name;
  }
}

TEST(ExFatOwnerScan, DepthAndEntryLimits) {
  // d1 .. d33, one below the other, each holding a file.
  TestVolume t(200);
  std::uint32_t parent = TestVolume::ROOT;
  for (std::uint32_t d = 1; d <= 33; ++d) {
    // Each level takes two clusters: d1 lies in 22 with its file in 23, and d33 in 86 with its
    // file in 87.
    const std::uint32_t dir = 20 + 2 * d;
    t.add_file(parent, directory(u"d", dir));
    t.add_file(dir, file(u"f", dir + 1, 10, true));
    t.fat(dir, 0xFFFFFFFF);
    t.alloc(dir);
    t.alloc(dir + 1);
    parent = dir;
  }
  auto r = scan(t);
  // With OWNER_SCAN_MAX_DEPTH at 31, d1 counts as depth 0 and d32 as depth 31, so 32 files are
  // accepted. d33 would be depth 32; it is rejected unread, and its file is never seen.
  EXPECT_EQ(r.owners.size(), 32u) << "files in d1 .. d32";
  EXPECT_EQ(r.skipped, 1u) << "d33";

  // The caller's limit: a root whose end lies beyond its 512th entry.
  TestVolume wide(200);
  // A cluster holds 128 entries, so five clusters give the root room for 640. The 3 system entries
  // and 509 labels make 512, filling clusters 4 to 7 exactly; the end marker is entry 513, in
  // cluster 8.
  wide.chain({4, 5, 6, 7, 8});
  for (std::uint32_t c = 5; c <= 8; ++c) wide.alloc(c);
  std::vector<std::uint8_t> label(32, 0);
  label[0] = 0x83;
  for (int i = 0; i < 509; ++i) wide.append(TestVolume::ROOT, label, {4, 5, 6, 7, 8});
  r = scan(wide);
  EXPECT_TRUE(r.owners.empty());
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.examined, 512u);
  // A smaller caller limit stops the directory queue instead.
  Layout l;
  // The root uses up all 13: 3 system entries, three sets of 3 and the end marker. Its files are
  // kept, while sub is still queued and becomes the one rejection.
  r = scan(l.t, 13);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(r.skipped, 1u);
}

TEST(ExFatOwnerScan, ForbiddenNameCharacters) {
  for (const char* bad : {"a\"b", "a*b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b", "a\x01",
                          "\x7F", "a\xC2\x85"}) {
    EXPECT_TRUE(has_forbidden_name_char(bad)) << bad;
  }
  // The Japanese name contains the UTF-8 bytes 0x97, 0x9C and 0x9E, so a check for control
  // characters must decode code points rather than compare bytes. U+00A0 is the first character
  // past the forbidden range.
  for (const char* good : {"plain.txt", "café", "日本語", "a b", "a\xC2\xA0"}) {
    EXPECT_FALSE(has_forbidden_name_char(good)) << good;
  }
}

}  // namespace
}  // namespace zephrin::exfat
