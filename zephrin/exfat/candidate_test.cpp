// Deleted-entry candidates and the candidate source with its file-system
// operations.
#include <gtest/gtest.h>

#include "zephrin/exfat/candidate_source.h"
#include "zephrin/exfat/exfat_test_support.h"
#include "zephrin/exfat/undelete.h"
#include "zephrin/fs/candidate_source_test_support.h"

namespace zephrin::exfat {
namespace {

using testing::FileSpec;
using testing::TestVolume;
using zephrin::fs::ClusterUsage;
using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::Extent;
using zephrin::fs::FileSystemObjectId;
using zephrin::fs::RecoveryCandidate;
using zephrin::fs::RecoveryDiagnostic;

// Heap cluster size of the test volumes; FileSystemOperations checks it against the opened source.
constexpr std::uint64_t CS = 4096;

// Describes a file whose entry set is marked deleted. Flags 3 set the no-FAT-chain bit, so the
// clusters are one run counted from first; flags 1 leave it clear, so the clusters must come from
// the FAT or, where that fails, from a reconstruction.
FileSpec deleted(std::u16string name, std::uint32_t first, std::uint64_t length,
                 bool contiguous = true) {
  FileSpec f(std::move(name), first, length);
  f.deleted = true;
  f.flags = contiguous ? 3 : 1;
  return f;
}

// Opens the volume t describes and wraps it in a candidate source. Changes made to t for a test
// come before this call. Dropping the bitmap gives the same volume with no allocation map, which
// separates "not allocated" from "not known".
std::shared_ptr<const ExFatCandidateSource> source_of(const TestVolume& t, bool validation = true,
                                                      bool drop_bitmap = false) {
  auto v = open_exfat_volume(t.source());
  EXPECT_TRUE(v) << v.error().message();
  SharedExFatVolume volume = *v;
  if (drop_bitmap) {
    // The bitmap is reset on a copy, and the shared pointer is then moved over to that copy, so
    // the volume that was opened keeps its own bitmap.
    auto copy = std::make_shared<ExFatVolume>(*volume);
    copy->bitmap.reset();
    volume = copy;
  }
  return ExFatCandidateSource::create(kld::base::uuid_v4(), volume, {}, {}, validation);
}

// The offset is the byte position of the file's directory entry, as add_file returns it; that
// position is also the identity of an exFAT object.
ExFatWalkEntry entry_at(const ExFatCandidateSource& s, std::uint64_t offset) {
  auto w = s.find_deleted_exfat_entry(offset);
  EXPECT_TRUE(w) << w.error().message();
  return *w;
}

// A PDF signature followed by filler, n bytes in all. The loop overshoots and resize cuts the
// rest: for 9000, the 9-byte signature plus 562 blocks of 16 makes 9001, so one byte goes. An n
// below 9 would cut the signature itself.
std::vector<std::uint8_t> pdf_bytes(std::size_t n) {
  std::string text = "%PDF-1.4\n";
  while (text.size() < n) text += "0123456789abcdef";
  text.resize(n);
  return {text.begin(), text.end()};
}

// The simplest recoverable case, checked from entry to bytes: 9000 bytes at cluster 10 fill two
// clusters of 4096 and 808 bytes of a third, so the layout is clusters 10 to 12.
TEST(ExFatCandidate, ContiguousDeletedFile) {
  TestVolume t;
  const auto content = pdf_bytes(9000);
  t.put(t.cluster_offset(10), content);
  const std::uint64_t at = t.add_file(TestVolume::ROOT, deleted(u"doc.pdf", 10, 9000));
  const auto s = source_of(t);
  const ExFatWalkEntry w = entry_at(*s, at);
  const RecoveryCandidate c = exfat_deleted_candidate(*s, w);
  EXPECT_EQ(c.filesystem, zephrin::fs::FileSystemKind::ExFat);
  EXPECT_EQ(c.filesystem_object, FileSystemObjectId(zephrin::fs::ExFatObject{at}));
  EXPECT_EQ(c.source_id, s->source_id());
  EXPECT_EQ(c.original_name, "doc.pdf");
  EXPECT_EQ(c.original_path, "\\doc.pdf");
  EXPECT_EQ(c.logical_size, 9000u);
  EXPECT_TRUE(c.deleted);
  // Both fields name the same instant, once as seconds since 1970 and once as text in UTC.
  EXPECT_EQ(c.timestamps.modified, 1714996800);
  EXPECT_EQ(c.timestamps.modified_iso, "2024-05-06T12:00:00.000000Z");
  const auto& x = c.evidence.extents;
  EXPECT_EQ(x.layout_start, t.cluster_offset(10));
  EXPECT_EQ(x.total_clusters, 3u);
  EXPECT_EQ(x.expected_clusters, 3u);
  EXPECT_EQ(x.extent_count, 1u);
  EXPECT_TRUE(x.layout_contiguous && x.complete && x.chain_known);
  EXPECT_FALSE(x.heuristic);
  // Nothing in this test marks clusters 10 to 12 in the bitmap, so all three count as free.
  const auto& a = c.evidence.allocation;
  EXPECT_EQ(a.clusters_total, 3u);
  EXPECT_EQ(a.clusters_free, 3u);
  EXPECT_TRUE(a.map_available);
  EXPECT_TRUE(c.evidence.metadata.valid_record);
  EXPECT_TRUE(c.evidence.metadata.timestamps_available);
  EXPECT_FALSE(c.evidence.metadata_only);
  EXPECT_TRUE(c.evidence.diagnostics.empty());
  ASSERT_TRUE(c.evidence.content.detected_type);
  EXPECT_EQ(c.evidence.content.detected_type->id, "pdf");
  ASSERT_TRUE(c.evidence.content.expected_type);
  EXPECT_EQ(c.evidence.content.expected_type->id, "pdf");
  EXPECT_GT(c.evidence.content.bytes_examined, 0u);
  EXPECT_NE(c.health.category, zephrin::fs::HealthCategory::Unknown);

  // Content validation off: zeros are sampled, nothing is detected.
  const auto off = source_of(t, false);
  const RecoveryCandidate z = exfat_deleted_candidate(*off, entry_at(*off, at));
  EXPECT_FALSE(z.evidence.content.detected_type);
  EXPECT_FALSE(z.evidence.content.validation);
  // The expected type does not hang on the validation switch, unlike the detected one.
  EXPECT_TRUE(z.evidence.content.expected_type);
  EXPECT_GT(z.evidence.content.bytes_examined, 0u);

  // The stream gives the bytes.
  auto stream = zephrin::fs::CandidateSourceTestAccess::open(*s, c);
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::uint8_t> read;
  ASSERT_TRUE((*stream)->read_to_end(read));
  EXPECT_EQ(read, content);
  // The extent ends with the file, at 9000 bytes, and not at the cluster boundary at 12288.
  EXPECT_EQ(s->extents(c), (std::vector<Extent>{{t.cluster_offset(10), 9000}}));
}

// One volume with 200 clusters, numbered 2 to 201, holds four deleted entries whose layout is
// empty, unknown, reconstructed or cut short. Two sources read it, one with the bitmap and one
// without, so that the same entry can give different evidence.
TEST(ExFatCandidate, LayoutCases) {
  TestVolume t(200);
  const std::uint64_t empty = t.add_file(TestVolume::ROOT, deleted(u"empty", 0, 0));
  const std::uint64_t zero = t.add_file(TestVolume::ROOT, deleted(u"zero", 0, 5000));
  // No FAT chain is written for this file, so following the FAT from cluster 100 fails and the
  // five clusters have to be reconstructed.
  const std::uint64_t gone = t.add_file(TestVolume::ROOT, deleted(u"gone", 100, 5 * CS, false));
  // Starts three clusters before the end of the heap but needs five.
  const std::uint64_t edge = t.add_file(TestVolume::ROOT, deleted(u"edge", 199, 5 * CS, false));
  // Both clusters lie in the way of the file at 100. They must be set before the sources are
  // opened below.
  t.alloc(101);
  t.alloc(103);
  const auto s = source_of(t);
  const auto bare = source_of(t, true, true);

  auto c = exfat_deleted_candidate(*s, entry_at(*s, empty));
  EXPECT_EQ(c.evidence.extents.total_clusters, 0u);
  EXPECT_EQ(c.evidence.extents.expected_clusters, 0u);
  EXPECT_EQ(c.evidence.extents.extent_count, 0u);
  EXPECT_TRUE(c.evidence.extents.complete && c.evidence.extents.chain_known);
  // The entry carries the no-FAT-chain flag, yet a file with no clusters has no layout to call
  // contiguous. It still counts as complete, since nothing is left to find.
  EXPECT_FALSE(c.evidence.extents.layout_contiguous);
  EXPECT_EQ(c.evidence.content.bytes_examined, 0u);

  c = exfat_deleted_candidate(*s, entry_at(*s, zero));
  // The error from exfat_cluster_chain does not fail the candidate; its text ends up in a warning.
  EXPECT_EQ(c.evidence.diagnostics,
            (std::vector<RecoveryDiagnostic>{
                {DiagnosticSeverity::Warning,
                 "Clusters could not be determined: malformed exFAT structure: the first cluster "
                 "is zero although the file is 5000 bytes long; the driver cleared the start of "
                 "the file on deletion"}}));
  EXPECT_EQ(c.evidence.extents.total_clusters, 0u);
  // The expected count comes from the length alone: 5000 bytes are one full cluster and 904 bytes
  // more, so two, even though no cluster could be located.
  EXPECT_EQ(c.evidence.extents.expected_clusters, 2u);
  EXPECT_FALSE(c.evidence.extents.layout_start);
  EXPECT_TRUE(c.evidence.allocation.map_available);

  // Chain gone, no bitmap: assumed contiguous.
  c = exfat_deleted_candidate(*bare, entry_at(*bare, gone));
  EXPECT_EQ(
      c.evidence.diagnostics,
      (std::vector<RecoveryDiagnostic>{
          {DiagnosticSeverity::Warning, "The FAT chain is gone; the file is assumed contiguous"}}));
  // The cluster plan sets its own heuristic flag here, but the evidence does not: without a bitmap
  // no cluster is passed over, the result is the plain run 100 to 104, and the warning above
  // carries the assumption.
  EXPECT_FALSE(c.evidence.extents.heuristic);
  EXPECT_TRUE(c.evidence.extents.complete);
  EXPECT_EQ(c.evidence.allocation.clusters_unknown, 5u);
  EXPECT_FALSE(c.evidence.allocation.map_available);

  // Chain gone, two allocated clusters in the way.
  c = exfat_deleted_candidate(*s, entry_at(*s, gone));
  EXPECT_TRUE(c.evidence.diagnostics.empty());
  // Here it is the other way round: the flag is set and there is no warning. The clusters chosen
  // are 100, 102, 104, 105 and 106.
  EXPECT_TRUE(c.evidence.extents.heuristic);
  EXPECT_GE(c.evidence.extents.extent_count, 2u);
  EXPECT_EQ(c.evidence.extents.layout_start, t.cluster_offset(100));
  // The allocation counts describe the clusters walked, 100 to 104, and not the ones chosen. Of
  // those five, 101 and 103 are allocated and three are free; counting the chosen ones would give
  // no allocated cluster at all.
  EXPECT_EQ(c.evidence.allocation.clusters_total, 5u);
  EXPECT_EQ(c.evidence.allocation.clusters_allocated, 2u);
  EXPECT_EQ(c.evidence.allocation.clusters_free, 3u);
  EXPECT_FALSE(c.evidence.extents.chain_known);

  // Reconstruction reaching the end of the heap: incomplete, no content read.
  c = exfat_deleted_candidate(*s, entry_at(*s, edge));
  EXPECT_FALSE(c.evidence.extents.complete);
  // Clusters 199, 200 and 201 are all that is left of the heap.
  EXPECT_EQ(c.evidence.extents.total_clusters, 3u);
  EXPECT_EQ(c.evidence.content.bytes_examined, 0u);
}

// The full and the metadata-only candidate report the same two diagnostics in opposite order. The
// vectors are compared element by element, so a change of order in either function shows up here.
TEST(ExFatCandidate, DiagnosticsOrderAndMetadataOnly) {
  TestVolume t;
  FileSpec dir = deleted(u"old-dir", 10, CS);
  dir.attributes = ATTR_DIRECTORY;
  t.add_file(TestVolume::ROOT, dir);
  // Written into cluster 10, the content of the deleted directory above, so the walk can reach
  // this entry only through that directory.
  const std::uint64_t at = t.add_file(10, deleted(u"inner.pdf", 20, 100));
  // The set checksum is stored in bytes 2 and 3 of the file entry and is not part of its own sum.
  // Flipping a bit there breaks the match and leaves the name, length and first cluster intact.
  t.bytes[at + 2] ^= 1;  // checksum
  const auto s = source_of(t);
  const auto w = entry_at(*s, at);
  EXPECT_EQ(w.path, "\\old-dir\\inner.pdf");
  const RecoveryDiagnostic checksum{
      DiagnosticSeverity::Warning,
      "The directory entry set checksum does not match; some fields may be damaged"};
  const RecoveryDiagnostic parent{
      DiagnosticSeverity::Info,
      "The original path passes through a deleted directory whose name survived"};
  const auto full = exfat_deleted_candidate(*s, w);
  EXPECT_EQ(full.evidence.diagnostics, (std::vector<RecoveryDiagnostic>{checksum, parent}));
  EXPECT_FALSE(full.evidence.metadata.valid_record);
  const auto meta = exfat_metadata_candidate(*s, w);
  EXPECT_EQ(meta.evidence.diagnostics, (std::vector<RecoveryDiagnostic>{parent, checksum}));
  EXPECT_TRUE(meta.evidence.metadata_only);
  EXPECT_EQ(meta.evidence.extents.layout_start, t.cluster_offset(20));
  EXPECT_TRUE(meta.evidence.extents.layout_contiguous);
  EXPECT_TRUE(meta.evidence.extents.chain_known);
  // Left without a value rather than set to zero: the clusters have not been counted, which is
  // different from a file that has none.
  EXPECT_FALSE(meta.evidence.extents.total_clusters);
  EXPECT_EQ(meta.evidence.allocation, zephrin::fs::AllocationEvidence{});
  ASSERT_TRUE(meta.evidence.content.expected_type);
  EXPECT_EQ(meta.evidence.content.expected_type->id, "pdf");
  EXPECT_EQ(meta.health, zephrin::fs::unassessed_health(
                             "Metadata only; allocation and content validation deferred"));
}

// Checks the volume-wide queries: slack, cluster usage, free space and directory owners. Clusters
// 2 to 4 are in use by the volume itself, 10 and 11 by the live file.
TEST(ExFatSource, FileSystemOperations) {
  TestVolume t;
  const std::uint64_t live = t.add_file(TestVolume::ROOT, {u"live.bin", 10, 5000});
  (void)live;
  t.chain({10, 11});
  t.alloc(10);
  t.alloc(11);
  // Ignored for slack: deleted, and a live file whose chain is broken.
  t.add_file(TestVolume::ROOT, deleted(u"gone.bin", 20, 5000, false));
  FileSpec broken(u"broken.bin", 30, 5000);
  // Flags 1 send the lookup to the FAT. The file needs two clusters, so the free entry set for
  // cluster 30 below is read and breaks the chain.
  broken.flags = 1;
  t.add_file(TestVolume::ROOT, broken);
  t.fat(30, 0);
  const auto s = source_of(t);
  EXPECT_EQ(s->cluster_size(), CS);
  EXPECT_EQ(s->size_bytes(), t.bytes.size());
  EXPECT_TRUE(s->has_allocation_map());
  EXPECT_EQ(s->data_offset(), t.heap);
  // The source is its own file system. The cast gives the address of the FileSystem base, which is
  // what the two pointers have to be compared by.
  EXPECT_EQ(s->filesystem().get(), static_cast<const zephrin::fs::FileSystem*>(s.get()));
  EXPECT_FALSE(s->scan_record_owners({}, zephrin::fs::ExFatObject{0}, 0, {}, {}));

  auto slack = s->slack_extents();
  ASSERT_TRUE(slack && *slack);
  // Of 5000 bytes, 904 fall in cluster 11, the last one, which leaves 4096 - 904 = 3192 bytes of
  // slack behind them.
  EXPECT_EQ(**slack, (std::vector<Extent>{{t.cluster_offset(11) + 904, 3192}}));

  // The counts are free, allocated and unknown, in that order. An empty range touches no cluster.
  EXPECT_EQ(s->cluster_usage(t.heap, 0), (ClusterUsage{0, 0, 0}));
  // A single byte counts for the whole cluster around it, here cluster 3.
  EXPECT_EQ(s->cluster_usage(t.heap + CS + 5, 1), (ClusterUsage{0, 1, 0}));
  EXPECT_EQ(s->cluster_usage(t.heap + 4 * CS, 3 * CS), (ClusterUsage{3, 0, 0}));
  // A range that starts before the heap is not looked up in the bitmap, even where it runs into
  // the heap. Its 8194 bytes, rounded up to whole clusters, give three unknown ones.
  EXPECT_EQ(s->cluster_usage(t.heap - 1, 2 * CS + 2), (ClusterUsage{0, 0, 3}));
  // Cluster 65 is the last of the heap and free; the second cluster lies beyond it and is unknown.
  EXPECT_EQ(s->cluster_usage(t.heap + 63 * CS, 2 * CS), (ClusterUsage{1, 0, 1}));

  auto free = s->free_extents();
  ASSERT_TRUE(free);
  // The first gap is clusters 5 to 9, between the volume's own clusters and the live file.
  EXPECT_EQ(free->front(), (Extent{t.cluster_offset(5), 5 * CS}));
  const auto bare = source_of(t, true, true);
  EXPECT_FALSE(bare->has_allocation_map());
  // Without a bitmap the whole heap is offered as free space to search, while the usage below says
  // unknown and does not claim that it is free.
  EXPECT_EQ(bare->free_extents(), (std::vector<Extent>{{t.heap, 64 * CS}}));
  EXPECT_EQ(bare->cluster_usage(t.heap, CS), (ClusterUsage{0, 0, 1}));

  auto owners = s->scan_directory_owners(512, {});
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->walk_started);
}

// A reference is a decimal byte offset in the full 64-bit range, with an optional plus sign and
// blanks around it. A case without an offset must be refused: a minus sign, hexadecimal, one past
// the maximum, no digits, or a blank inside the number.
TEST(ExFatSource, References) {
  TestVolume t;
  const auto s = source_of(t);
  struct Case {
    const char* text;
    std::optional<std::uint64_t> offset;
  };
  for (const Case& c :
       {Case{"49152", 49152}, Case{"  123 \t", 123}, Case{"+7", 7},
        Case{"\xC2\xA0"
             "42\xE3\x80\x80",
             42},
        Case{"18446744073709551615", UINT64_MAX}, Case{"-7", {}}, Case{"0x10", {}},
        Case{"18446744073709551616", {}}, Case{"", {}}, Case{"+", {}}, Case{"1 2", {}}}) {
    auto r = s->parse_reference(c.text);
    if (c.offset) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, FileSystemObjectId(zephrin::fs::ExFatObject{*c.offset})) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
    }
  }
  // The message quotes the text as it was given, with the leading blank still in place.
  EXPECT_EQ(s->parse_reference(" -7").error().message(),
            "not found: invalid exFAT candidate reference \" -7\"; expected a directory entry "
            "offset");
}

// Checks which entries are listed as candidates, and that a candidate taken earlier is accepted
// again only while the entry on disk still matches it.
TEST(ExFatSource, CandidatesAndIdentity) {
  TestVolume t;
  t.put(t.cluster_offset(10), pdf_bytes(100));
  const std::uint64_t a = t.add_file(TestVolume::ROOT, deleted(u"a.pdf", 10, 100));
  const std::uint64_t live = t.add_file(TestVolume::ROOT, {u"live.txt", 11, 10});
  FileSpec dir = deleted(u"d", 12, CS);
  dir.attributes = ATTR_DIRECTORY;
  t.add_file(TestVolume::ROOT, dir);
  // Not marked deleted itself, though its directory is, so it must not be listed below.
  t.add_file(12, {u"looks-live.txt", 13, 10});
  const std::uint64_t b = t.add_file(12, deleted(u"b.txt", 14, 10));
  const auto s = source_of(t);

  std::vector<std::string> paths;
  auto it = s->candidates();
  // The iterator ends with an empty optional. Each item before that is a result of its own, which
  // can hold an error.
  while (auto next = it->next()) {
    ASSERT_TRUE(*next);
    paths.push_back((*next)->original_path.value_or(""));
  }
  // Neither the live file nor the deleted directory itself is listed, but the walk does go down
  // into that directory.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\a.pdf", "\\d\\b.txt"}));

  auto c = s->candidate(zephrin::fs::ExFatObject{b});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->original_path, "\\d\\b.txt");
  // The offset is right but the object kind is wrong; the kind has to match too.
  EXPECT_EQ(s->candidate(zephrin::fs::FatObject{a}).error().message(),
            fmt::format("not found: fat:{} is not an exFAT object", a));
  EXPECT_EQ(s->candidate(zephrin::fs::ExFatObject{live}).error().message(),
            fmt::format("not found: no deleted exFAT entry at offset {}", live));
  // A default candidate holds an NTFS object, which is refused before anything is opened.
  EXPECT_EQ(zephrin::fs::CandidateSourceTestAccess::open(*s, RecoveryCandidate{}).error().message(),
            "not found: ntfs:0-0 is not an exFAT object");

  auto ca = s->candidate(zephrin::fs::ExFatObject{a});
  ASSERT_TRUE(ca);
  auto refreshed = s->refresh(*ca);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_TRUE(refreshed->candidate.evidence.metadata_only);
  // The extents come back along with the refreshed candidate, although its evidence covers
  // metadata only.
  EXPECT_EQ(refreshed->extents, (std::vector<Extent>{{t.cluster_offset(10), 100}}));
  RecoveryCandidate fat = *ca;
  fat.filesystem_object = zephrin::fs::FatObject{a};
  EXPECT_EQ(s->refresh(fat).error().message(), "not found: Not a matching filesystem object");

  auto verified = s->open_verified_layout(*ca, true);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->extents.size(), 1u);
  RecoveryCandidate resized = *ca;
  // The entry on disk says 100 bytes, so this candidate no longer describes the same file.
  resized.logical_size = 99;
  EXPECT_EQ(s->open_verified_layout(resized, true).error().message(),
            "not found: File identity changed");

  // The entry overwritten by another deleted file of another name.
  TestVolume u = t;
  // Offset, first cluster and length stay the same and only the name differs, so the name has to
  // be part of the identity. Both names have five characters, so the new entry set covers the old
  // one exactly.
  u.put(a, testing::file_set(deleted(u"z.pdf", 10, 100)));
  const auto changed = source_of(u);
  EXPECT_EQ(changed->refresh(*ca).error().message(), "not found: File identity changed");
  EXPECT_EQ(changed->open_verified(*ca).error().message(), "not found: File identity changed");
}

}  // namespace
}  // namespace zephrin::exfat
