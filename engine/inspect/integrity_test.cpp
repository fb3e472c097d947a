/*
 * Drives assess_integrity, and summarize_integrity at the end, against a fake volume whose
 * allocated and unknown clusters, owner answers and failed read log are set by hand. A Row ties a
 * stored candidate to its extents and volume and supplies the entry passed in, while the refreshed
 * candidate and the extents go in as separate arguments. Byte counts come back as decimal strings,
 * so they are compared as text. The volume is held by shared pointer, so changing it after a Row
 * is built changes what the next assessment sees.
 */
#include "engine/inspect/integrity.h"

#include <gtest/gtest.h>

#include "engine/inspect/inspect_test_support.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {
namespace {

using inspect::testing::FakeVolume;
using inspect::testing::Row;
using inspect::testing::trusted_candidate;
using zephrin::fs::DirectoryOwnerScan;
using zephrin::fs::FatObject;
using zephrin::fs::OwnerEntry;

// The note texts are repeated here word for word because whole note lists are compared. A change
// of wording in the report has to be made here as well.
const char* NOTE_REPEATED = "Repeated physical bytes were counted once in allocation coverage.";
const char* NOTE_UNCERTAIN =
    "Layout or original boundary is uncertain; coverage is not proof of a complete original.";
// Expected once failed requests are found inside the claim, as in the test with 34 logged ranges.
const char* NOTE_REQUESTS =
    "Failed request ranges are observed I/O evidence, not diagnosed bad sectors; later successful "
    "reads do not erase earlier observations.";
const char* NOTE_OWNERS =
    "Live owner observations are bounded and non-exhaustive. Matching claims indicate possible "
    "reuse, not proof of overwrite.";
// Expected ahead of the owner note when the answer comes from the record index; a directory scan
// gives the owner note alone.
const char* NOTE_INDEX =
    "Owner index is a session-local observation accumulated across explicit analyses, not a fresh "
    "ownership map. Reopen or rescan to discard it.";
const char* NOTE_UNREADABLE =
    "Unreadable byte count is observed evidence, not a disjoint allocation category or exhaustive "
    "bad-range map.";

// Builds a complete expected list: three notes that lead the report, then `more` in the order
// given. Comparing with equality also catches a note that is extra, absent or out of place.
std::vector<std::string> fixed_notes(std::initializer_list<const char*> more) {
  std::vector<std::string> n = {
      "Allocation describes the opened filesystem map, not a fresh overwrite measurement.",
      "Physical claims are in the selected volume/view, not host disk or container-file offsets.",
      "Free space is not proof of intact data; allocated space is not proof of overwritten bytes."};
  for (const char* m : more) n.emplace_back(m);
  return n;
}

// 100 clusters of 512 bytes after a 1,024-byte reserved area.
std::shared_ptr<FakeVolume> volume() { return std::make_shared<FakeVolume>(512, 1024, 100); }

// Covers two claims that cannot be mapped, though both are handed a plausible 512-byte extent.
// Without a length or a volume, the counts must stay zero instead of being taken from the extent
// list.
TEST(IntegrityReport, ClaimsWithoutGeometryOrLengthGiveZeroCountsAndTheirNotes) {
  auto unknown_size = trusted_candidate("a.bin", 0);
  unknown_size.logical_size.reset();
  // The unreadable count comes from the candidate's own evidence, so it is still reported, with
  // its note, when nothing is mapped.
  unknown_size.evidence.extents.unreadable_bytes = 7;
  Row row(unknown_size, "", {{1024, 512}}, volume());
  auto r = assess_integrity(row.entry, row.source->current, row.source->layout, true);
  EXPECT_EQ(r.provenance, "Length unavailable");
  EXPECT_EQ(r.logical_bytes, "0");
  EXPECT_EQ(r.unmapped_bytes, "0");
  EXPECT_FALSE(r.owner_scan || r.acquisition_coverage || r.request_evidence);
  EXPECT_EQ(r.notes, fixed_notes({NOTE_UNCERTAIN, NOTE_UNREADABLE}));
  EXPECT_EQ(r.unreadable_bytes, "7");

  // The length is known this time, but the null volume leaves no size to check the extent against
  // and no cluster map to ask.
  Row geometryless(trusted_candidate("b.bin", 512), "", {{1024, 512}}, nullptr);
  r = assess_integrity(geometryless.entry, geometryless.source->current, {{1024, 512}}, true);
  EXPECT_EQ(r.provenance, "Volume geometry unavailable");
  EXPECT_EQ(r.free_bytes, "0");
  EXPECT_EQ(r.allocated_bytes, "0");
  // Unknown equals unique because without a map no byte may be called free or allocated; here both
  // are zero.
  EXPECT_EQ(r.unknown_bytes, r.unique_bytes);
  EXPECT_EQ(r.unique_bytes, "0");
}

// The four extents map 512 + 1024 + 1024 + 1024 = 3584 bytes, the candidate's full length.
// Clusters 2 and 3 appear twice, so 2560 bytes are unique and 1024 repeated. Of the unique bytes
// 1024 are allocated, cluster 4 gives 512 free, and the other 1024 are unknown, which adds up to
// 2560 again.
TEST(IntegrityReport, AllocationCountsUniqueBytesPerClusterFromTheDataArea) {
  auto v = volume();
  v->allocated = {2, 3};
  v->unknown = {5};
  // Bytes 512..1024 lie before the data area; the repeated range counts once.
  const std::vector<Extent> extents{
      {512, 512}, {1024 + 2 * 512, 1024}, {1024 + 2 * 512, 1024}, {1024 + 4 * 512, 1024}};
  auto c = trusted_candidate("a.bin", 512 + 3 * 1024);
  Row row(c, "", extents, v);
  const auto r = assess_integrity(row.entry, c, extents, false);
  EXPECT_EQ(r.unique_bytes, "2560");
  EXPECT_EQ(r.repeated_bytes, "1024");
  EXPECT_EQ(r.allocated_bytes, "1024");
  EXPECT_EQ(r.free_bytes, "512");
  EXPECT_EQ(r.unknown_bytes, "1024");  // 512 before the data area, cluster 5
  EXPECT_FALSE(r.allocation_limited);
  // Although the whole length is mapped, 3584 mapped bytes against 2560 unique ones rule out a
  // complete layout.
  EXPECT_FALSE(r.layout_complete);
  EXPECT_EQ(r.notes, fixed_notes({NOTE_REPEATED, NOTE_UNCERTAIN}));
}

// One-byte clusters make one query per byte, so 300,000 bytes exceed the cap of 262,144. The
// 37,856 bytes not asked about must count as unknown and not as free, even though the fake marks
// no cluster allocated.
TEST(IntegrityReport, ClusterQueriesStopAtTheirCap) {
  auto v = std::make_shared<FakeVolume>(1, 0, 300'000);
  auto c = trusted_candidate("a.bin", 300'000);
  Row row(c, "", {{0, 300'000}}, v);
  const auto r = assess_integrity(row.entry, c, {{0, 300'000}}, false);
  EXPECT_TRUE(r.allocation_limited);
  EXPECT_EQ(v->cluster_queries, MAX_CLUSTER_QUERIES);
  EXPECT_EQ(r.free_bytes, "262144");
  EXPECT_EQ(r.unknown_bytes, std::to_string(300'000 - 262'144));
}

// With a time budget of zero seconds the scope is over before the walk starts, so the whole
// 1024-byte claim stays unknown and the report is marked limited.
TEST(IntegrityReport, AnEndedScopeStopsTheAllocationWalk) {
  auto v = volume();
  auto c = trusted_candidate("a.bin", 1024);
  Row row(c, "", {{1024, 1024}}, v);
  auto control = ScanControl::create();
  begin_interactive_scope(control, LaneBudget{1 << 20, 100, std::chrono::seconds(0)});
  const auto r = assess_integrity(row.entry, c, {{1024, 1024}}, false);
  // assess_integrity takes no scope argument and picks it up from surrounding state, so the scope
  // is closed before the checks to keep it from reaching later tests.
  end_interactive_scope();
  EXPECT_TRUE(r.allocation_limited);
  EXPECT_EQ(r.unknown_bytes, "1024");
}

// Uses `entry` both for the object id and for the name, so a listed owner can be traced back to
// the call that made it: entry 1 gives reference "1" and name "owner-1".
OwnerEntry owner(std::uint64_t entry, std::vector<Extent> extents) {
  return OwnerEntry{std::move(extents), "owner-" + std::to_string(entry), FatObject{entry}};
}

// The claim covers clusters 0 to 19. Owners 1 and 2 share cluster 0 and eleven more take clusters
// 1 to 11, giving 13 matches but only 12 distinct clusters, or 6144 bytes.
TEST(IntegrityReport, DirectoryOwnerScanSkipsItselfCountsSharedBytesOnceAndListsTwelve) {
  auto v = volume();
  // The owner scan needs allocated bytes under the claim, so its 20 clusters are marked allocated
  // first.
  for (std::uint64_t k = 0; k < 20; ++k) v->allocated.insert(k);
  DirectoryOwnerScan scan;
  scan.examined = 40;
  scan.skipped = 1;
  // Covers the entire claim, so counting it would raise the overlap to 10,240 bytes and the
  // matches to 14.
  scan.owners.push_back(owner(4096, {{1024, 10'240}}));  // the candidate itself
  // Two owners on the same 512 bytes, then eleven more on one cluster each.
  scan.owners.push_back(owner(1, {{1024, 512}}));
  scan.owners.push_back(owner(2, {{1024, 512}}));
  for (std::uint64_t k = 1; k <= 11; ++k)
    scan.owners.push_back(owner(10 + k, {{1024 + k * 512, 512}}));
  // Cluster 50 starts at byte 26,624, well past the claim's end at 11,264.
  scan.owners.push_back(owner(99, {{1024 + 50 * 512, 512}}));  // outside the claim
  v->directory_owners = scan;
  auto c = trusted_candidate("a.bin", 10'240);
  Row row(c, "", {{1024, 10'240}}, v);
  const auto r = assess_integrity(row.entry, c, {{1024, 10'240}}, true);
  ASSERT_TRUE(r.owner_scan);
  const auto& o = *r.owner_scan;
  EXPECT_EQ(o.matches, 13u);
  // The list stops at MAX_LISTED_OWNERS while `matches` still says 13, and the scan is not marked
  // limited for that.
  ASSERT_EQ(o.owners.size(), 12u);
  EXPECT_EQ(o.owners[0].reference, "1");
  EXPECT_EQ(o.owners[0].name, "owner-1");
  EXPECT_EQ(o.owners[0].overlap_bytes, "512");
  EXPECT_EQ(o.overlap_bytes, std::to_string(12 * 512));
  EXPECT_EQ(o.examined, "40");
  EXPECT_EQ(o.skipped, "1");
  EXPECT_TRUE(o.directory_positions);
  EXPECT_FALSE(o.indexed || o.limited || o.query_limited || o.can_continue);
  EXPECT_EQ(r.notes, fixed_notes({NOTE_OWNERS}));
}

// Takes the conditions for an owner scan one at a time: allocated bytes under the claim, a
// candidate that is not live, and the caller's request. An owner on the claimed cluster is
// available throughout, so a missing scan is due to the condition under test.
TEST(IntegrityReport, OwnerScanRunsOnlyForDeletedOrCarvedClaimsOnAllocatedBytes) {
  auto v = volume();
  DirectoryOwnerScan scan;
  scan.owners.push_back(owner(1, {{1024, 512}}));
  v->directory_owners = scan;
  auto deleted = trusted_candidate("a.bin", 512);
  Row all_free(deleted, "", {{1024, 512}}, v);
  auto r = assess_integrity(all_free.entry, deleted, {{1024, 512}}, true);
  EXPECT_EQ(r.allocated_bytes, "0");
  EXPECT_FALSE(r.owner_scan);

  // `all_free` shares this volume, so from here on its cluster 0 is allocated despite the row's
  // name.
  v->allocated = {0};
  auto live = deleted;
  live.deleted = false;
  Row live_row(live, "", {{1024, 512}}, v);
  EXPECT_FALSE(assess_integrity(live_row.entry, live, {{1024, 512}}, true).owner_scan);
  // The same row is assessed twice, and the flag alone decides whether a scan appears.
  EXPECT_FALSE(assess_integrity(all_free.entry, deleted, {{1024, 512}}, false).owner_scan);
  EXPECT_TRUE(assess_integrity(all_free.entry, deleted, {{1024, 512}}, true).owner_scan);
}

// The volume offers a record index answer and a directory scan together. An answered index must
// win, and a busy or unavailable one must leave the report without owners instead of falling back
// to the directory scan.
TEST(IntegrityReport, RecordOwnerIndexAnswersAndBusyIndexGivesNoOwnerScan) {
  auto v = volume();
  v->allocated = {0, 1};
  zephrin::fs::OwnerQuery q;
  // No stream name stands for the unnamed stream, listed as "$DATA"; the second owner's stream is
  // listed by its name, "alt".
  q.owners.push_back({std::string("b.bin"), zephrin::fs::NtfsObject{68, 2, std::nullopt}, 1024});
  q.owners.push_back({std::nullopt, zephrin::fs::NtfsObject{70, 1, std::string("alt")}, 512});
  // The answer has indexed 100 of the 8,292 wanted, and the checks below expect such a partial
  // index to be limited and open to continuation.
  q.indexed_to = 100;
  q.wanted = 8292;
  q.owner_count = 5;
  q.range_count = 6;
  q.shard_count = 1;
  q.matches = 2;
  // Differs on purpose from the owners' sum, 1024 + 512 = 1536: owners may share bytes, so the
  // reported overlap must be this figure.
  q.claimed_bytes = 1024;
  v->record_owners = {zephrin::fs::OwnerScanOutcome::Status::Answered, q};
  v->directory_owners = DirectoryOwnerScan{};
  auto c = trusted_candidate("a.bin", 1024);
  Row row(c, "", {{1024, 1024}}, v);
  auto r = assess_integrity(row.entry, c, {{1024, 1024}}, true);
  ASSERT_TRUE(r.owner_scan);
  EXPECT_EQ(r.owner_scan->owners[0].reference, "MFT 68:2 / $DATA");
  EXPECT_EQ(r.owner_scan->owners[1].reference, "MFT 70:1 / alt");
  EXPECT_EQ(r.owner_scan->overlap_bytes, "1024");
  EXPECT_EQ(r.owner_scan->index_pages, 1u);
  EXPECT_TRUE(r.owner_scan->indexed);
  EXPECT_TRUE(r.owner_scan->can_continue);
  EXPECT_TRUE(r.owner_scan->limited);
  EXPECT_FALSE(r.owner_scan->directory_positions);
  EXPECT_EQ(r.notes, fixed_notes({NOTE_INDEX, NOTE_OWNERS}));

  for (auto status : {zephrin::fs::OwnerScanOutcome::Status::Busy,
                      zephrin::fs::OwnerScanOutcome::Status::Unavailable}) {
    v->record_owners = {status, std::nullopt};
    EXPECT_FALSE(assess_integrity(row.entry, c, {{1024, 1024}}, true).owner_scan);
  }
}

// Puts the log where an assessment looks for failed reads, in the source spec that Row receives as
// its last argument.
std::shared_ptr<SourceSpec> spec_with_log(std::shared_ptr<UnreadableRangeSet> log) {
  auto spec = std::make_shared<SourceSpec>();
  spec->unreadable_ranges = std::move(log);
  return spec;
}

// The log holds positions in the source while the claim holds positions in the view, `base` bytes
// further on in the source. All 34 logged ranges touch the claim, two more than the detail cap.
// The byte count still covers every one of them, so only the details are limited.
TEST(IntegrityReport, FailedRequestsInsideTheClaimAreCountedWithThirtyTwoDetails) {
  auto log = std::make_shared<UnreadableRangeSet>();
  const std::uint64_t base = 1'000'000;
  // 33 separate requests inside the claim and one that begins before it.
  log->insert(base + 1024 - 100, 200, UINT64_MAX);
  // Ten bytes every 1024 leave gaps, so the log keeps 33 separate ranges instead of one merged
  // range.
  for (std::uint64_t k = 1; k <= 33; ++k) log->insert(base + 1024 + k * 1024, 10, UINT64_MAX);
  auto c = trusted_candidate("a.bin", 40 * 1024);
  Row row(c, "", {{1024, 40 * 1024}}, std::make_shared<FakeVolume>(512, 1024, 200),
          spec_with_log(log));
  row.entry.base = base;
  const auto r = assess_integrity(row.entry, c, {{1024, 40 * 1024}}, true);
  ASSERT_TRUE(r.request_evidence);
  const auto& e = *r.request_evidence;
  // The first request starts 100 bytes before the claim, so just 100 of its 200 bytes count,
  // giving 430 in total.
  EXPECT_EQ(e.failed_request_bytes, std::to_string(100 + 33 * 10));
  EXPECT_EQ(e.ranges.size(), MAX_EVIDENCE_DETAILS);
  EXPECT_TRUE(e.details_limited);
  EXPECT_FALSE(e.limited);
  // The range is clipped to the claim's start and given twice, first as a source position and then
  // as a view position.
  EXPECT_EQ(e.ranges[0],
            (EvidenceRange{std::to_string(base + 1024), "1024", "100", FAILED_REQUEST_STATE}));
  EXPECT_EQ(r.notes, fixed_notes({NOTE_REQUESTS}));
}

// The logged range matches the claim exactly, so 512 bytes would show up if the broken log were
// still read.
TEST(IntegrityReport, ABrokenRequestLogGivesLimitedEvidenceWithNothingCounted) {
  auto log = std::make_shared<UnreadableRangeSet>();
  log->insert(1024, 512, UINT64_MAX);
  try {
    // An exception thrown from inside the walk is what breaks the log. It is caught here because
    // only its effect on the later assessment matters.
    log->walk_locked([](const auto&, bool) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  auto c = trusted_candidate("a.bin", 512);
  Row row(c, "", {{1024, 512}}, volume(), spec_with_log(log));
  const auto r = assess_integrity(row.entry, c, {{1024, 512}}, true);
  ASSERT_TRUE(r.request_evidence);
  EXPECT_EQ(*r.request_evidence, (RequestEvidence{"0", true, false, {}}));
}

// Adding the base to the claim's start at 1024 passes the 64-bit maximum and would wrap to 23,
// pointing at unrelated source bytes. The evidence is therefore left out altogether, while the
// base itself is still reported.
TEST(IntegrityReport, AViewShiftThatOverflowsSuppressesRangeEvidence) {
  auto log = std::make_shared<UnreadableRangeSet>();
  auto c = trusted_candidate("a.bin", 512);
  Row row(c, "", {{1024, 512}}, volume(), spec_with_log(log));
  row.entry.base = UINT64_MAX - 1000;
  const auto r = assess_integrity(row.entry, c, {{1024, 512}}, true);
  EXPECT_FALSE(r.request_evidence);
  EXPECT_EQ(r.view_base, std::to_string(UINT64_MAX - 1000));
}

// The expected type follows from the file name, while the detected type stays empty because no
// content is read.
TEST(IntegrityReport, TheSummaryCarriesNoChecksAndItsThreeNotes) {
  auto c = trusted_candidate("photo.jpg", 512);
  // The allocated cluster count in the summary comes from this evidence, since the volume has no
  // cluster marked allocated.
  c.evidence.allocation = {1, 0, 1, 0, true};
  Row row(c, "", {{1024, 512}}, volume());
  const auto s = summarize_integrity(row.entry, c, {{1024, 512}}, "First.");
  EXPECT_EQ(s.expected, "JPEG image");
  EXPECT_FALSE(s.detected);
  EXPECT_EQ(s.signature, "Not verified");
  EXPECT_EQ(s.validation, "Content unavailable; extent evidence only");
  EXPECT_EQ(s.size, "512");
  EXPECT_EQ(s.clusters_allocated, "1");
  EXPECT_TRUE(s.checks.empty());
  EXPECT_EQ(s.notes,
            (std::vector<std::string>{
                "First.",
                "Only comparable physical claims are shown; the strict content guard can "
                "also cover backing outside logical EOF.",
                "No content validation or recovery permission follows from this report."}));
  ASSERT_TRUE(s.integrity);
  EXPECT_FALSE(s.integrity->owner_scan);
}

}  // namespace
}  // namespace kld::engine
