// Deleted-entry candidates (diagnostics, evidence, health) and the
// candidate source and file-system operations built on them.
#include "zephrin/fat/candidates.h"

#include <gtest/gtest.h>

#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/fat_test_support.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fs/candidate_source_test_support.h"

namespace zephrin::fat {
namespace {

using namespace testing;
using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::Extent;
using zephrin::fs::FatObject;
using zephrin::fs::HealthCategory;
using zephrin::fs::RecoveryDiagnostic;

// Shared by the tests: a recognisable source id, default policy and storage evidence, and content
// validation switched on.
const FatCandidateSettings SETTINGS{kld::base::Uuid{{1, 2, 3}}, {}, {}, true};

// Builds the expected list from pairs, so one comparison checks severity, wording, count and order
// together.
std::vector<RecoveryDiagnostic> diags(
    std::initializer_list<std::pair<DiagnosticSeverity, std::string>> l) {
  std::vector<RecoveryDiagnostic> out;
  for (const auto& [s, m] : l) out.push_back({s, m});
  return out;
}
constexpr auto W = DiagnosticSeverity::Warning;
constexpr auto I = DiagnosticSeverity::Info;

FatWalkEntry walked(FatDirEntry e, std::string path, bool in_deleted = false) {
  return FatWalkEntry{std::move(e), std::move(path), in_deleted};
}

// Builds a deleted entry directly, without a slot on the volume. That is enough for the builders,
// which take the walked entry as given and don't look it up again.
FatDirEntry deleted_file(std::optional<std::string> long_name, std::uint32_t first,
                         std::uint32_t size) {
  FatDirEntry e;
  e.short_name = "?EPORT.TXT";
  e.long_name = std::move(long_name);
  // Any long name given is unverified, so tests that pass one expect the Info note first, and
  // tests that pass none expect the lost-character warning.
  e.long_name_unverified = e.long_name.has_value();
  e.first_cluster = first;
  // Kept in step with the start cluster: 0x00010064 gives a high word of 1, and any start below
  // 65,536 gives 0.
  e.high_word = static_cast<std::uint16_t>(first >> 16);
  e.size = size;
  e.deleted = true;
  e.attributes = 0x20;
  e.entry_offset = 4242;
  // Only the modified time is set, which shows that timestamps count as available without a
  // created time.
  e.modified = 1686832210;
  return e;
}

const std::string HIGH_WORD_WARNING =
    "The high word of the first cluster is zero; Windows clears it on deletion, so the start of "
    "the file may be wrong on this large volume. No free cluster sharing the low word held more "
    "plausible content";

// The repeating alphabet has no zero bytes, and its period of 26 doesn't divide 4,096. The second
// cluster therefore begins with 'o' instead of 'a', so clusters read in the wrong order would be
// noticed.
std::vector<std::uint8_t> text_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

TEST(FatDeletedCandidate, ContiguousDeletedFile) {
  // Clusters are 4,096 bytes and numbered 2 to 5,001, so 10,000 bytes need three of them.
  TestVolume v = fat16_volume(5000, 8);
  v.write_cluster(100, text_bytes(10000));  // spans 100..102
  auto c = fat_deleted_candidate(
      *v.volume(), SETTINGS, walked(deleted_file("Report.txt", 100, 10000), "\\Docs\\Report.txt"));
  EXPECT_EQ(c.source_id, SETTINGS.source_id);
  EXPECT_EQ(c.filesystem, zephrin::fs::FileSystemKind::Fat16);
  EXPECT_EQ(c.filesystem_object, zephrin::fs::FileSystemObjectId(FatObject{4242}));
  EXPECT_EQ(c.original_name, "Report.txt");
  EXPECT_EQ(c.original_path, "\\Docs\\Report.txt");
  EXPECT_EQ(c.logical_size, 10000u);
  EXPECT_TRUE(c.deleted);
  EXPECT_FALSE(c.path_uncertain);
  EXPECT_EQ(c.timestamps.modified, 1686832210);
  EXPECT_EQ(c.timestamps.modified_iso, "2023-06-15T12:30:10.000000Z");
  EXPECT_FALSE(c.timestamps.created);
  const auto& ev = c.evidence;
  EXPECT_FALSE(ev.metadata_only);
  EXPECT_TRUE(ev.metadata.timestamps_available);
  EXPECT_TRUE(ev.metadata.valid_record && ev.metadata.filename_available &&
              ev.metadata.original_parent_available && ev.metadata.parent_reference_valid &&
              ev.metadata.logical_size_available);
  EXPECT_EQ(ev.diagnostics,
            diags({{I,
                    "The long name was taken from deleted entries whose checksum can no longer "
                    "be verified"}}));
  // No chain was written for clusters 100 to 102, so the plan is a plain run from the start:
  // complete and unbroken, but without a known chain, and with all three clusters free.
  EXPECT_EQ(ev.extents.layout_start, v.cluster_offset(100));
  EXPECT_EQ(ev.extents.total_clusters, 3u);
  EXPECT_EQ(ev.extents.expected_clusters, 3u);
  EXPECT_EQ(ev.extents.extent_count, 1u);
  EXPECT_TRUE(ev.extents.complete);
  EXPECT_FALSE(ev.extents.chain_known);
  EXPECT_FALSE(ev.extents.heuristic);
  EXPECT_FALSE(ev.extents.layout_contiguous);  // no chain proves it
  EXPECT_EQ(ev.allocation.clusters_total, 3u);
  EXPECT_EQ(ev.allocation.clusters_free, 3u);
  EXPECT_TRUE(ev.allocation.map_available);
  EXPECT_EQ(ev.content.bytes_examined > 0, true);
  EXPECT_FALSE(ev.content.expected_type);  // no type is expected of .txt
  // The verdict is pinned only loosely, so that adjusting the health policy doesn't break a test
  // about evidence.
  EXPECT_NE(c.health.category, HealthCategory::Unknown);
  EXPECT_GT(c.health.likelihood, 0);

  // Without content validation only zeros are sampled.
  FatCandidateSettings quick = SETTINGS;
  // The same file again, now with the shorter assessment: bytes are still examined, but nothing is
  // validated or detected.
  quick.validate_content = false;
  auto q = fat_deleted_candidate(*v.volume(), quick,
                                 walked(deleted_file("Report.txt", 100, 10000), "\\Report.txt"));
  EXPECT_FALSE(q.evidence.content.validation);
  EXPECT_FALSE(q.evidence.content.detected_type);
  EXPECT_GT(q.evidence.content.bytes_examined, 0u);
}

TEST(FatDeletedCandidate, EmptyFile) {
  TestVolume v = fat16_volume(5000, 8);
  // With size 0 the start cluster 0 is no error; the plan succeeds with no clusters, so no start
  // offset is recorded.
  auto c = fat_deleted_candidate(*v.volume(), SETTINGS,
                                 walked(deleted_file(std::nullopt, 0, 0), "\\?EPORT.TXT"));
  const auto& ev = c.evidence;
  EXPECT_EQ(
      ev.diagnostics,
      diags(
          {{W, "The first character of the short name was lost on deletion and is shown as '?'"}}));
  EXPECT_TRUE(ev.extents.complete);
  // A plan with nothing to follow still counts as having its chain, so an empty file isn't treated
  // as guesswork.
  EXPECT_TRUE(ev.extents.chain_known);
  EXPECT_EQ(ev.extents.total_clusters, 0u);
  EXPECT_EQ(ev.extents.expected_clusters, 0u);
  EXPECT_FALSE(ev.extents.layout_start);
  EXPECT_EQ(ev.allocation.clusters_total, 0u);
  EXPECT_TRUE(ev.allocation.map_available);
  // Content is never opened for an empty file, so neither examined bytes nor a zero assessment
  // appear.
  EXPECT_EQ(ev.content.bytes_examined, 0u);
  EXPECT_FALSE(ev.content.zero_assessment);
}

TEST(FatDeletedCandidate, IncompleteHeuristicPlanIsNotAssessed) {
  TestVolume v = fat16_volume(5000, 8);
  v.chain({4998});  // the search from 4,996 finds 4,996, 4,997, 4,999, 5,000, 5,001
  // Six clusters are wanted from 4,996 and the volume ends at 5,001, so with 4,998 taken only five
  // can be found.
  auto c = fat_deleted_candidate(*v.volume(), SETTINGS,
                                 walked(deleted_file("Big.bin", 4996, 6 * 4096), "\\Big.bin"));
  const auto& ev = c.evidence;
  EXPECT_FALSE(ev.extents.complete);
  EXPECT_TRUE(ev.extents.heuristic);
  EXPECT_EQ(ev.extents.total_clusters, 5u);
  EXPECT_EQ(ev.extents.expected_clusters, 6u);
  // The two fragments are 4,996 to 4,997 and 4,999 to 5,001, split by the cluster in use.
  EXPECT_EQ(ev.extents.extent_count, 2u);
  // The checked list is the naive run 4,996 .. 5,001, one of them allocated.
  EXPECT_EQ(ev.allocation.clusters_total, 6u);
  EXPECT_EQ(ev.allocation.clusters_allocated, 1u);
  // An incomplete plan isn't read, because its content would be missing a part.
  EXPECT_EQ(ev.content.bytes_examined, 0u);
  EXPECT_FALSE(ev.content.detected_type);
}

TEST(FatDeletedCandidate, DiagnosticsInOrder) {
  // FAT32 of 100,000 clusters: a high-word-less deletion in a deleted
  // directory whose plan fails, then one whose search is exhausted.
  TestVolume v = fat32_volume(100000);
  // Start cluster 0 with a size of 100 makes the plan fail, while the zero high word still earns
  // its own warning ahead of that failure.
  auto failed = fat_deleted_candidate(*v.volume(), SETTINGS,
                                      walked(deleted_file(std::nullopt, 0, 100), "\\D\\X", true));
  EXPECT_EQ(
      failed.evidence.diagnostics,
      diags({{W, "The first character of the short name was lost on deletion and is shown as '?'"},
             {W, HIGH_WORD_WARNING},
             {I, "The original path passes through a deleted directory whose name survived"},
             {W,
              "Clusters could not be determined: invalid cluster chain: first cluster 0 is "
              "outside the volume"}}));
  // Zero and not unset: planning was attempted here.
  EXPECT_EQ(failed.evidence.extents.total_clusters, 0u);
  EXPECT_EQ(failed.evidence.allocation.clusters_total, 0u);
  EXPECT_TRUE(failed.evidence.allocation.map_available);
  // The constant is joined from several literals; its length guards against a space lost or
  // doubled at a seam.
  EXPECT_EQ(HIGH_WORD_WARNING.size(), 199u);

  // Marks every cluster the search will try as in use, each as the end of a chain. Cluster 65,546
  // shares the low word of 10 and stays free, but nothing is written to it, so no other start is
  // inferred.
  for (std::uint32_t c = 10; c < 10 + MAX_SKIPPED_CLUSTERS; ++c) v.set_fat(c, 0x0FFFFFFF);
  auto exhausted = fat_deleted_candidate(*v.volume(), SETTINGS,
                                         walked(deleted_file("a.bin", 10, 1000), "\\a.bin"));
  EXPECT_EQ(exhausted.evidence.diagnostics,
            diags({{I,
                    "The long name was taken from deleted entries whose checksum can no longer "
                    "be verified"},
                   {W, HIGH_WORD_WARNING},
                   {W,
                    "No free cluster was found within 65,536 clusters after the assumed start; "
                    "that region is fully allocated, so the recorded start is probably wrong"}}));
}

TEST(FatDeletedCandidate, InferredStartAndItsWarning) {
  TestVolume v = fat32_volume(100000);
  // Puts the recorded cluster in use, which gives the planner its reason to look for another
  // start.
  v.chain({5});
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  // 65,541 is 5 + 65,536, so it has the same low word. The next such cluster, 131,077, is past the
  // end of the volume, which is why the message speaks of one candidate.
  v.write_cluster(65541, jpeg);
  auto c = fat_deleted_candidate(*v.volume(), SETTINGS,
                                 walked(deleted_file("Photo.jpg", 5, 900), "\\Photo.jpg"));
  const auto& ev = c.evidence;
  // Index 0 holds the note about the unverified long name, so the inference warning comes second.
  EXPECT_EQ(ev.diagnostics[1],
            (RecoveryDiagnostic{W,
                                "The high word of the first cluster was cleared on deletion and "
                                "the recorded cluster 5 is allocated to other data; cluster "
                                "65,541 was chosen among 1 free candidate sharing the low word "
                                "because its content carries the signature of the type expected "
                                "from the file name"}));
  // Two entries in all: the inference warning takes the place of the plain high-word warning and
  // doesn't join it.
  EXPECT_EQ(ev.diagnostics.size(), 2u);
  EXPECT_TRUE(ev.extents.start_inferred);
  // An inferred start rules out contiguity, however tidy the run is.
  EXPECT_FALSE(ev.extents.layout_contiguous);
  EXPECT_EQ(ev.extents.layout_start, v.cluster_offset(65541));
  ASSERT_TRUE(ev.content.detected_type);
  EXPECT_EQ(ev.content.detected_type->id, "jpeg");

  // The recorded cluster already holds the expected signature: no inference
  // and the plain high-word warning.
  TestVolume w = fat32_volume(100000);
  // On this volume cluster 5 is free as well as carrying the signature, so the recorded start
  // stands.
  w.write_cluster(5, jpeg);
  auto kept = fat_deleted_candidate(*w.volume(), SETTINGS,
                                    walked(deleted_file("Photo.jpg", 5, 900), "\\Photo.jpg"));
  EXPECT_EQ(kept.evidence.diagnostics[1], (RecoveryDiagnostic{W, HIGH_WORD_WARNING}));
  EXPECT_FALSE(kept.evidence.extents.start_inferred);
}

TEST(FatDeletedCandidate, ContentReadFailingHalfWay) {
  TestVolume v = fat16_volume(5000, 8);
  // 40,000 bytes occupy clusters 100 to 109. The failure at 105 comes after 20,480 readable bytes,
  // so the layout opens and only the examination fails.
  v.write_cluster(100, text_bytes(40000));
  v.source()->fail_range(v.cluster_offset(105), 1);
  auto c = fat_deleted_candidate(*v.volume(), SETTINGS,
                                 walked(deleted_file("Log.pdf", 100, 40000), "\\Log.pdf"));
  const auto& d = c.evidence.diagnostics;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].severity, W);
  EXPECT_TRUE(d[1].message.starts_with("Content could not be examined: ")) << d[1].message;
  // The partial assessment is dropped as a whole, yet the type expected from .pdf survives because
  // the content record is replaced only on success.
  EXPECT_FALSE(c.evidence.content.zero_assessment);
  EXPECT_TRUE(c.evidence.content.expected_type);
}

TEST(FatMetadataCandidate, ReadsNothing) {
  TestVolume v = fat16_volume(5000, 8);
  // 0x00010064 is cluster 65,636; its low word alone would be 100, a valid cluster here. An unset
  // start below therefore proves that the high word wasn't dropped.
  auto e = deleted_file(std::nullopt, 0x00010064, 500);  // high word kept as recorded
  auto c = fat_metadata_candidate(*v.volume(), SETTINGS, walked(e, "\\Old\\?EPORT.TXT", true));
  EXPECT_EQ(c.evidence.diagnostics,
            diags({{I, "The original path passes through a deleted directory whose name survived"},
                   {W, "Deleted filename may be incomplete or unverified"}}));
  EXPECT_TRUE(c.evidence.metadata_only);
  EXPECT_FALSE(c.evidence.extents.layout_start);  // cluster 65,636 is past this volume
  EXPECT_TRUE(c.evidence.extents.chain_known);
  // Unset and not 0, since the quick builder plans no clusters.
  EXPECT_FALSE(c.evidence.extents.total_clusters);
  EXPECT_FALSE(c.evidence.allocation.map_available);
  EXPECT_EQ(c.health.category, HealthCategory::Unknown);
  EXPECT_EQ(c.health.likelihood, 0);
  EXPECT_EQ(c.health.reasons,
            (std::vector<zephrin::fs::HealthReason>{{false, std::string(METADATA_ONLY_REASON)}}));
  // The entry's high word stays at 1, so this also shows that the start is taken from
  // first_cluster alone.
  e.first_cluster = 100;
  EXPECT_EQ(
      fat_metadata_candidate(*v.volume(), SETTINGS, walked(e, "\\x")).evidence.extents.layout_start,
      v.cluster_offset(100));
}

// A FAT16 volume with one live file (5,000 bytes in 4,096-byte clusters)
// and two deleted ones in the root.
struct SourceFixture {
  // The volume is declared before the source and outlives it, and tests can still alter the
  // volume's bytes through it after the source is built.
  TestVolume v = fat16_volume(5000, 8);
  std::uint64_t live = 0, gone = 0, gone2 = 0;
  std::shared_ptr<const FatCandidateSource> source;
  SourceFixture() {
    live = v.add_root({short_slot("LIVE    BIN", 0x20, 3, 5000)});
    // Only the live file gets a chain. Clusters 10, 11 and 20 stay free in the table, as they
    // would after a deletion.
    v.chain({3, 4});
    auto a = named_slots(u"Deleted one.txt", "DELETE~1TXT", 0x20, 10, 6000);
    // The slots are marked before they are added, so the offset that add_root returns already
    // belongs to a deleted entry.
    mark_deleted(a);
    gone = v.add_root(a);
    v.write_cluster(10, text_bytes(6000));
    auto b = named_slots(u"Second.txt", "SECOND  TXT", 0x20, 20, 100);
    mark_deleted(b);
    gone2 = v.add_root(b);
    v.write_cluster(20, text_bytes(100));
    source = FatCandidateSource::create(v.volume(), SETTINGS);
  }
};

TEST(FatCandidateSource, ListsOpensAndRebuilds) {
  SourceFixture f;
  auto it = f.source->candidates();
  std::vector<RecoveryCandidate> all;
  while (auto c = it->next()) {
    ASSERT_TRUE(*c);
    all.push_back(**c);
  }
  // Two of the three files in the root: the live one is walked but not offered.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].original_path, "\\Deleted one.txt");
  EXPECT_EQ(all[1].original_name, "Second.txt");

  auto again = f.source->candidate(FatObject{f.gone});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->original_path, all[0].original_path);
  // Rebuilding the same entry gives a new id, which is why identity checks don't use it.
  EXPECT_NE(again->id, all[0].id);

  // open() is protected, so the test reaches it through the access helper.
  auto stream = zephrin::fs::CandidateSourceTestAccess::open(*f.source, all[0]);
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE((*stream)->read_to_end(bytes));
  EXPECT_EQ(bytes, text_bytes(6000));
  // The 6,000 bytes span the adjacent clusters 10 and 11, which form one extent cut to the file
  // size and not rounded up to 8,192.
  EXPECT_EQ(*f.source->extents(all[0]), (std::vector<Extent>{{f.v.cluster_offset(10), 6000}}));

  auto verified = f.source->open_verified_layout(all[0], true);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->extents.size(), 1u);
  auto changed = all[0];
  // A single byte of difference in size is enough for the verified opening to refuse the
  // candidate.
  changed.logical_size = 6001;
  EXPECT_EQ(f.source->open_verified(changed).error().message(), "not found: File identity changed");

  auto refreshed = f.source->refresh(all[1]);
  ASSERT_TRUE(refreshed);
  // The refreshed candidate comes from the quick builder, although its extents come from a real
  // cluster plan.
  EXPECT_TRUE(refreshed->candidate.evidence.metadata_only);
  EXPECT_EQ(refreshed->extents, (std::vector<Extent>{{f.v.cluster_offset(20), 100}}));
  auto renamed = all[1];
  renamed.original_name = "Other.txt";
  EXPECT_EQ(f.source->refresh(renamed).error().message(), "not found: File identity changed");
}

TEST(FatCandidateSource, Errors) {
  SourceFixture f;
  RecoveryCandidate ntfs;
  ntfs.filesystem_object = zephrin::fs::NtfsObject{5, 1, std::nullopt};
  // The refusal depends on the object's type alone, so an otherwise empty candidate is enough.
  // refresh() has its own wording, checked last.
  EXPECT_EQ(zephrin::fs::CandidateSourceTestAccess::open(*f.source, ntfs).error().message(),
            "not found: ntfs:5-1 is not a FAT object");
  EXPECT_EQ(f.source->extents(ntfs).error().message(), "not found: ntfs:5-1 is not a FAT object");
  EXPECT_EQ(f.source->candidate(ntfs.filesystem_object).error().message(),
            "not found: ntfs:5-1 is not a FAT object");
  EXPECT_EQ(f.source->refresh(ntfs).error().message(),
            "not found: Not a matching filesystem object");
  // The entry exists but isn't deleted, and lookup treats that the same as finding nothing at the
  // offset.
  EXPECT_EQ(f.source->candidate(FatObject{f.live}).error().message(),
            fmt::format("not found: no deleted FAT entry at offset {}", f.live));

  // Undeleted meanwhile: its slot no longer starts with E5.
  auto c = *f.source->candidate(FatObject{f.gone2});
  const std::uint8_t s = 'S';
  // Overwrites the deletion mark in the first byte of the slot after the candidate was built. The
  // new walk in refresh() sees the change, so the lookup fails before any comparison is made.
  f.v.source()->write(f.gone2, std::span<const std::uint8_t>(&s, 1));
  EXPECT_EQ(f.source->refresh(c).error().message(),
            fmt::format("not found: no deleted FAT entry at offset {}", f.gone2));

  // A root that cannot be read: the listing yields that one error.
  f.v.source()->fail_range(f.v.root_offset(), 1);
  // The read failure is set up last, since the lookups above need a readable root. The iterator
  // must give one error and then end, so a caller's loop can't spin on it.
  auto it = f.source->candidates();
  auto first = it->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(it->next());
}

TEST(FatCandidateSource, References) {
  SourceFixture f;
  EXPECT_EQ(*f.source->parse_reference(" 1536 "), zephrin::fs::FileSystemObjectId(FatObject{1536}));
  // A leading plus sign is accepted, while the list below shows that a minus sign or a hexadecimal
  // prefix is not.
  EXPECT_EQ(*f.source->parse_reference("+7"), zephrin::fs::FileSystemObjectId(FatObject{7}));
  // The largest 64-bit value parses although no entry could lie there; parsing checks the form
  // only. One more, in the list below, overflows and is refused.
  EXPECT_EQ(*f.source->parse_reference("18446744073709551615"),
            zephrin::fs::FileSystemObjectId(FatObject{UINT64_MAX}));
  for (const char* bad : {"-7", "0x10", "", " ", "+", "18446744073709551616", "12a"})
    EXPECT_EQ(f.source->parse_reference(bad).error().message(),
              fmt::format("not found: invalid FAT candidate reference \"{}\"; expected a directory "
                          "entry offset",
                          bad));
  // The message keeps the leading space and shows the newline escaped, so the user sees exactly
  // what was entered.
  EXPECT_EQ(
      f.source->parse_reference(" x\n").error().message(),
      "not found: invalid FAT candidate reference \" x\\n\"; expected a directory entry offset");
}

TEST(FatCandidateSource, FileSystemOperations) {
  SourceFixture f;
  // The temporary shared pointer ends with this statement, but the reference stays valid because
  // the fixture's source owns the same object.
  const zephrin::fs::FileSystem& fs = *f.source->filesystem();
  // The cast is needed because FileSystem is a second base, so its address may differ from that of
  // the whole object.
  EXPECT_EQ(f.source->filesystem().get(),
            static_cast<const zephrin::fs::FileSystem*>(f.source.get()));
  EXPECT_EQ(fs.cluster_size(), 4096u);
  EXPECT_EQ(fs.size_bytes(), std::uint64_t{f.v.layout().total_sectors} * 512);
  EXPECT_TRUE(fs.has_allocation_map());
  EXPECT_EQ(fs.data_offset(), f.v.data_offset());
  EXPECT_FALSE(fs.scan_record_owners({}, FatObject{0}, 10, {}, {}));
  auto owners = fs.scan_directory_owners(512, {});
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->owners.size(), 1u);
  // Cluster 2 lies before the live file's clusters 3 and 4, and 5 to 5,001 are the 4,997 after
  // them. The deleted files' clusters count as free.
  EXPECT_EQ(*fs.free_extents(), (std::vector<Extent>{{f.v.cluster_offset(2), 4096},
                                                     {f.v.cluster_offset(5), 4997 * 4096ull}}));
  // The range covers clusters 2 to 5, of which 3 and 4 are in use and 2 and 5 are free.
  EXPECT_EQ(fs.cluster_usage(f.v.data_offset(), 4 * 4096), (zephrin::fs::ClusterUsage{2, 2, 0}));
  // The 5,000-byte live file leaves 3,192 bytes 904 bytes into its second
  // cluster; the deleted files have no slack.
  EXPECT_EQ(**fs.slack_extents(), (std::vector<Extent>{{f.v.cluster_offset(4) + 904, 3192}}));
}

}  // namespace
}  // namespace zephrin::fat
