// Live file verification: FAT and exFAT volumes laid out by hand (chains one
// cluster off, clusters the bitmap marks free, short valid lengths), the
// NTFS fixtures with icat as the oracle of their content (resident, sparse,
// compressed), a $Bitmap bit cleared under a run, an alternate-stream id, and
// the extent and evidence rules.
#include "engine/scan/live_file.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "engine/scan/metadata_walk.h"
#include "engine/scan/walks_test_support.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/fat/fat_test_support.h"
#include "zephrin/ntfs/file.h"

namespace kld::engine {
namespace {

using testing::collect;
using testing::open_volume;
using testing::read_all;
using testing::with_path;
using zephrin::fat::testing::mark_deleted;
using zephrin::fat::testing::named_slots;
using zephrin::fat::testing::short_slot;
using zephrin::fs::Extent;

const std::string LIVE_FAIL_TEXT = std::string("not found: ") + LIVE_FAIL;

std::string error_text(const zephrin::fs::FsResult<VerifiedLiveFile>& r) {
  return r ? std::string("verified") : r.error().message();
}

TEST(LiveFile, ExtentRules) {
  struct Case {
    std::vector<Extent> extents;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{0, 4096}, {4096, 4096}}, true},   // touching
      {{{8192, 100}, {0, 100}}, true},     // any order
      {{{0, 0}}, false},                   // empty
      {{{0, 4096}, {4095, 10}}, false},    // overlapping
      {{{8192, 4096}, {0, 8193}}, false},  // overlapping, listed out of order
      {{{65536 - 100, 101}}, false},       // past the source
      {{{UINT64_MAX - 10, 20}}, false},    // end overflows
      {{{65536 - 100, 100}}, true},        // ends at the source's end
  };
  for (const Case& c : cases) {
    auto r = check_live_extents(c.extents, 65536);
    EXPECT_EQ(r.has_value(), c.ok) << c.extents.size();
    if (!r) {
      EXPECT_EQ(r.error().message(), LIVE_FAIL_TEXT);
    }
  }
}

TEST(LiveFile, LayoutVerifiedEvidence) {
  RecoveryCandidate c;
  c.logical_size = 8000;
  c.evidence.metadata_only = true;
  c.evidence.extents.heuristic = true;
  c.evidence.extents.unreadable_bytes = 5;
  c.evidence.diagnostics.push_back({zephrin::fs::DiagnosticSeverity::Info, LIVE_METADATA_NOTE});
  const auto one = mark_layout_verified(c, {{4096, 8000}}, 2, false, false);
  const auto& x = one.evidence.extents;
  EXPECT_FALSE(one.evidence.metadata_only);
  EXPECT_EQ(x.total_clusters, 2u);
  EXPECT_FALSE(x.expected_clusters);
  EXPECT_EQ(x.extent_count, 1u);
  EXPECT_EQ(x.layout_start, 4096u);
  EXPECT_TRUE(x.layout_contiguous && x.complete && x.chain_known);
  EXPECT_FALSE(x.heuristic || x.start_inferred || x.stale || x.lznt1_read_error);
  EXPECT_EQ(x.unreadable_bytes, 0u);
  EXPECT_EQ(one.evidence.allocation, (zephrin::fs::AllocationEvidence{2, 0, 2, 0, true}));
  EXPECT_EQ(one.health, zephrin::fs::unassessed_health(LIVE_LAYOUT_REASON));
  EXPECT_EQ(one.evidence.diagnostics, c.evidence.diagnostics);  // the live note stays

  // Two extents, or one shorter than the file, are not contiguous; a
  // compressed file expects its clusters; a resident one has no map.
  EXPECT_FALSE(mark_layout_verified(c, {{0, 4000}, {8192, 4000}}, 2, false, false)
                   .evidence.extents.layout_contiguous);
  EXPECT_FALSE(
      mark_layout_verified(c, {{0, 4096}}, 1, false, false).evidence.extents.layout_contiguous);
  RecoveryCandidate packed = c;
  packed.evidence.extents.compressed = true;
  EXPECT_EQ(
      mark_layout_verified(packed, {{0, 4096}}, 3, false, false).evidence.extents.expected_clusters,
      3u);
  const auto resident = mark_layout_verified(c, {}, 0, true, false);
  EXPECT_FALSE(resident.evidence.extents.layout_start);
  EXPECT_FALSE(resident.evidence.extents.layout_contiguous);
  EXPECT_TRUE(resident.evidence.extents.resident);
  EXPECT_FALSE(resident.evidence.allocation.map_available);
}

// A FAT16 volume of 4 KiB clusters: \Docs\File.bin (three clusters of known
// bytes), \Docs\Empty.txt, a deleted file, and a deleted folder holding a
// file that is not itself marked deleted.
struct FatLive {
  zephrin::fat::testing::TestVolume v = zephrin::fat::testing::fat16_volume(5000, 8);
  std::uint64_t file = 0, empty = 0, gone = 0, kept = 0;
  std::vector<std::uint8_t> content;
  FatLive() {
    v.add_root(named_slots(u"Docs", "DOCS       ", 0x10, 10, 0));
    auto old = named_slots(u"Old", "OLD        ", 0x10, 20, 0);
    mark_deleted(old);
    v.add_root(old);
    v.chain({10});
    content.resize(3 * 4096 - 50);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    file = v.add_dir(10, named_slots(u"File.bin", "FILE    BIN", 0x20, 100,
                                     static_cast<std::uint32_t>(content.size())));
    empty = v.add_dir(10, named_slots(u"Empty.txt", "EMPTY   TXT", 0x20, 0, 0));
    auto deleted = named_slots(u"Gone.bin", "GONE    BIN", 0x20, 200, 10);
    mark_deleted(deleted);
    gone = v.add_dir(10, deleted);
    kept = v.add_dir(20, {short_slot("KEPT    TXT", 0x20, 300, 10)});
    v.chain({100, 101, 102});
    v.write_cluster(100, content);
  }
  SharedVolumeFileSystem volume() const { return open_volume(v.source()); }
};

const std::vector<std::string> DOCS = {"Docs"};

TEST(LiveFile, FatFileVerifiesAndReads) {
  FatLive t;
  auto r = resolve_live_file(DOCS, *t.volume(), zephrin::fs::FatObject{t.file});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(read_all(*r->stream), t.content);
  EXPECT_EQ(r->stream_length, t.content.size());
  EXPECT_EQ(r->extents, (std::vector<Extent>{{t.v.cluster_offset(100), t.content.size()}}));
  const RecoveryCandidate& c = r->candidate;
  EXPECT_FALSE(c.deleted);
  EXPECT_EQ(c.original_path, "\\Docs\\File.bin");
  EXPECT_EQ(c.evidence.extents.total_clusters, 3u);
  EXPECT_TRUE(c.evidence.extents.layout_contiguous);
  EXPECT_EQ(c.evidence.allocation.clusters_allocated, 3u);
  EXPECT_EQ(c.health, zephrin::fs::unassessed_health(LIVE_LAYOUT_REASON));

  auto empty = resolve_live_file(DOCS, *t.volume(), zephrin::fs::FatObject{t.empty});
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_TRUE(empty->extents.empty());
  EXPECT_EQ(empty->candidate.evidence.extents.total_clusters, 0u);
  EXPECT_TRUE(read_all(*empty->stream).empty());
}

TEST(LiveFile, FatRefusals) {
  struct Case {
    const char* what;
    std::function<void(FatLive&)> edit;
    std::uint64_t FatLive::*entry;
    std::vector<std::string> parents;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"chain one cluster long",
       [](FatLive& t) {
         t.v.chain({100, 101, 102, 103});
       },
       &FatLive::file, DOCS, LIVE_FAIL_TEXT},
      {"chain one cluster short",
       [](FatLive& t) {
         t.v.chain({100, 101});
       },
       &FatLive::file, DOCS, LIVE_FAIL_TEXT},
      {"chain into a free cluster", [](FatLive& t) { t.v.set_fat(101, 0); }, &FatLive::file, DOCS,
       "malformed FAT cluster chain: cluster 101 is free inside a chain"},
      {"wrong folder", [](FatLive&) {}, &FatLive::file, {"Other"}, LIVE_FAIL_TEXT},
      {"deleted entry", [](FatLive&) {}, &FatLive::gone, DOCS, LIVE_FAIL_TEXT},
      {"in a deleted folder", [](FatLive&) {}, &FatLive::kept, {"Old"}, LIVE_FAIL_TEXT},
      {"larger than the source",
       [](FatLive& t) { t.v.source()->set_length(t.v.cluster_offset(100) + 100); }, &FatLive::file,
       DOCS, LIVE_FAIL_TEXT},
  };
  for (const Case& c : cases) {
    FatLive t;
    c.edit(t);
    auto r = resolve_live_file(c.parents, *t.volume(), zephrin::fs::FatObject{t.*(c.entry)});
    EXPECT_EQ(error_text(r), c.text) << c.what;
  }
  FatLive t;
  for (const zephrin::fs::FileSystemObjectId& other :
       {zephrin::fs::FileSystemObjectId(zephrin::fs::ExFatObject{t.file}),
        zephrin::fs::FileSystemObjectId(zephrin::fs::CarvedObject{4096, "jpeg", "jpg"}),
        zephrin::fs::FileSystemObjectId(zephrin::fs::ExtObject{12, 1})}) {
    EXPECT_EQ(error_text(resolve_live_file(DOCS, *t.volume(), other)), LIVE_FAIL_TEXT);
  }
}

TEST(LiveFile, ReopenComparesWithTheStoredCandidate) {
  FatLive t;
  const auto volume = t.volume();
  const auto items = collect(open_metadata_walk(volume, nullptr, std::nullopt, true, true));
  const auto found = with_path(items, "\\Docs\\File.bin");
  ASSERT_EQ(found.size(), 1u);
  const RecoveryCandidate stored = found[0]->candidate;
  auto same = reopen_live_file(DOCS, *volume, stored, true);
  ASSERT_TRUE(same) << error_text(same);
  EXPECT_EQ(same->extents.size(), 1u);
  auto no_extents = reopen_live_file(DOCS, *volume, stored, false);
  ASSERT_TRUE(no_extents);
  EXPECT_TRUE(no_extents->extents.empty());
  EXPECT_EQ(read_all(*no_extents->stream), t.content);

  std::vector<RecoveryCandidate> changed(5, stored);
  changed[0].original_name = "file.bin";
  changed[1].logical_size = 4096;
  changed[2].original_path = "\\Docs\\file.bin";
  changed[3].deleted = true;
  changed[4].path_uncertain = true;
  for (const auto& c : changed)
    EXPECT_EQ(error_text(reopen_live_file(DOCS, *volume, c, true)), LIVE_FAIL_TEXT);
}

// An exFAT volume: a contiguous live file, a fragmented one through the FAT.
struct ExFatLive {
  zephrin::exfat::testing::TestVolume t{64};
  std::uint64_t contiguous = 0, chained = 0;
  ExFatLive() {
    zephrin::exfat::testing::FileSpec a(u"a.bin", 20, 3 * 4096 - 1);
    contiguous = t.add_file(zephrin::exfat::testing::TestVolume::ROOT, a);
    zephrin::exfat::testing::FileSpec b(u"b.bin", 30, 2 * 4096);
    b.flags = zephrin::exfat::FLAG_ALLOCATION_POSSIBLE;
    chained = t.add_file(zephrin::exfat::testing::TestVolume::ROOT, b);
    t.chain({30, 33});
    for (std::uint32_t c : {20u, 21u, 22u, 30u, 33u}) {
      t.alloc(c);
      t.fill_cluster(c, static_cast<std::uint8_t>(c));
    }
  }
  SharedVolumeFileSystem volume() const { return open_volume(t.source()); }
};

TEST(LiveFile, ExFatFilesVerifyAndRefusals) {
  ExFatLive x;
  auto a = resolve_live_file({}, *x.volume(), zephrin::fs::ExFatObject{x.contiguous});
  ASSERT_TRUE(a) << error_text(a);
  EXPECT_EQ(a->extents, (std::vector<Extent>{{x.t.cluster_offset(20), 3 * 4096 - 1}}));
  auto b = resolve_live_file({}, *x.volume(), zephrin::fs::ExFatObject{x.chained});
  ASSERT_TRUE(b) << error_text(b);
  EXPECT_EQ(b->extents,
            (std::vector<Extent>{{x.t.cluster_offset(30), 4096}, {x.t.cluster_offset(33), 4096}}));
  const auto bytes = read_all(*b->stream);
  ASSERT_EQ(bytes.size(), 2u * 4096);
  EXPECT_EQ(bytes.front(), 30);
  EXPECT_EQ(bytes.back(), 33);

  struct Case {
    const char* what;
    std::function<void(ExFatLive&)> edit;
    bool chained;
  };
  const std::vector<Case> cases = {
      {"a cluster the bitmap marks free", [](ExFatLive& e) { e.t.alloc(21, false); }, false},
      {"chain one cluster short", [](ExFatLive& e) { e.t.fat(30, 0xFFFFFFFF); }, true},
      {"valid length short of the data length",
       [](ExFatLive& e) {
         zephrin::exfat::testing::FileSpec spec(u"a.bin", 20, 3 * 4096 - 1);
         spec.valid_length = 100;
         const auto set = zephrin::exfat::testing::file_set(spec);
         e.t.put(e.contiguous, set);
       },
       false},
      {"run past the heap",
       [](ExFatLive& e) {
         zephrin::exfat::testing::FileSpec spec(u"a.bin", 64, 3 * 4096 - 1);
         e.t.put(e.contiguous, zephrin::exfat::testing::file_set(spec));
       },
       false},
  };
  for (const Case& c : cases) {
    ExFatLive e;
    c.edit(e);
    auto r = resolve_live_file({}, *e.volume(),
                               zephrin::fs::ExFatObject{c.chained ? e.chained : e.contiguous});
    EXPECT_EQ(error_text(r), LIVE_FAIL_TEXT) << c.what;
  }
}

// icat's bytes of an NTFS record's unnamed stream.
std::string icat_sha(const std::string& image, std::uint64_t record) {
  std::string out = testing::run("icat '" + image + "' " + std::to_string(record) +
                                 " | sha256sum | cut -d' ' -f1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const WalkCandidate* live_at(const std::vector<WalkItem>& items, const std::string& path) {
  for (const auto* c : with_path(items, path))
    if (!c->candidate.deleted) return c;
  return nullptr;
}

TEST(LiveFile, NtfsStreamsAgainstIcat) {
  const std::string image = testing::fixture("ntfs", "rich.img");
  const auto volume = open_volume(testing::open_fixture("ntfs", "rich.img"));
  ASSERT_TRUE(volume);
  const auto items = collect(open_metadata_walk(volume, nullptr, std::nullopt, true, true));
  struct Case {
    const char* path;
    bool resident;
    bool sparse;
    bool extents;
  };
  const Case cases[] = {
      {"\\small\\f7.txt", true, false, false},    {"\\sparse.bin", false, true, false},
      {"\\frag\\frag-a.bin", false, false, true}, {"\\comp\\text.txt", false, false, true},
      {"\\ads.txt", true, false, false},
  };
  for (const Case& c : cases) {
    const WalkCandidate* found = live_at(items, c.path);
    ASSERT_NE(found, nullptr) << c.path;
    const auto parents = parent_components(c.path);
    auto r = reopen_live_file(parents, *volume, found->candidate, true);
    ASSERT_TRUE(r) << c.path << ": " << error_text(r);
    const auto bytes = read_all(*r->stream);
    const auto& id = std::get<zephrin::fs::NtfsObject>(found->candidate.filesystem_object);
    EXPECT_EQ(kld::base::sha256_hex(bytes), icat_sha(image, id.record)) << c.path;
    const auto& x = r->candidate.evidence.extents;
    EXPECT_EQ(x.resident, c.resident) << c.path;
    // A compressed file keeps the sparse flag its record gave it.
    EXPECT_EQ(x.sparse, x.compressed ? found->candidate.evidence.extents.sparse : c.sparse)
        << c.path;
    EXPECT_EQ(!r->extents.empty(), c.extents) << c.path;
    EXPECT_EQ(r->candidate.evidence.allocation.map_available, !c.resident) << c.path;
    if (x.compressed) {
      EXPECT_EQ(x.expected_clusters, x.total_clusters);
    }
    // The alternate streams of a file are never served.
    auto ads = resolve_live_file(parents, *volume,
                                 zephrin::fs::NtfsObject{id.record, id.sequence, "small"});
    EXPECT_EQ(error_text(ads), LIVE_FAIL_TEXT);
  }
  // Records below 16 are never live files, whatever their path.
  EXPECT_EQ(error_text(resolve_live_file({}, *volume, zephrin::fs::NtfsObject{0, 1, {}})),
            LIVE_FAIL_TEXT);
}

TEST(LiveFile, NtfsRunOnAFreeCluster) {
  auto source = testing::open_fixture("ntfs", "geo-s512-c4096.img");
  const auto volume = open_volume(source);
  ASSERT_TRUE(volume);
  const auto items = collect(open_metadata_walk(volume, nullptr, std::nullopt, true, true));
  const WalkCandidate* big = live_at(items, "\\big.bin");
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(reopen_live_file({}, *volume, big->candidate, false));
  // Clear the $Bitmap bit of big.bin's first cluster in an overlay.
  const std::uint64_t first = *big->candidate.evidence.extents.layout_start / 4096;
  auto bitmap = zephrin::ntfs::load_mft_file(*volume->ntfs->volume(), 6);
  ASSERT_TRUE(bitmap);
  const auto* stream = zephrin::ntfs::find_stream(*bitmap, std::nullopt);
  ASSERT_NE(stream, nullptr);
  const auto& runs = std::get<zephrin::ntfs::NonResidentLayout>(stream->layout).runs;
  ASSERT_EQ(runs.size(), 1u);
  const std::uint64_t at = runs[0].lcn * 4096 + first / 8;
  std::vector<std::uint8_t> byte(1);
  ASSERT_TRUE(source->read_at(at, byte));
  byte[0] &= static_cast<std::uint8_t>(~(1u << (first % 8)));
  const auto edited = open_volume(testing::patched(source, {{byte, at}}));
  EXPECT_EQ(error_text(reopen_live_file({}, *edited, big->candidate, false)), LIVE_FAIL_TEXT);
}

}  // namespace
}  // namespace kld::engine
