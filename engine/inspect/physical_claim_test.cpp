/*
 * Checks how extent lists become claims: a table of cases for build_physical_claim, then
 * entry_claim with and without a volume, then the range arithmetic on its own. The table starts
 * from a 20-byte deleted candidate with a known chain and changes one property or the extent list
 * at a time. Labels are compared as full text, so rewording one means updating it here too.
 */
#include "engine/inspect/physical_claim.h"

#include <gtest/gtest.h>

#include "engine/inspect/inspect_test_support.h"

namespace kld::engine {
namespace {

using inspect::testing::FakeVolume;
using inspect::testing::Row;
using inspect::testing::trusted_candidate;
using zephrin::fs::RecoveryCandidate;

// One row of the table: a change to the standard candidate, the extents to map and everything the
// claim should then report.
struct ClaimCase {
  const char* what;
  std::function<void(RecoveryCandidate&)> tweak;
  std::vector<Extent> extents;
  std::string label;
  // Bytes the file has, bytes the walk could place, and distinct bytes among those. They part ways
  // in rows such as the repeated range, with 40, 40 and 20.
  std::uint64_t logical, mapped, unique;
  bool complete;
  std::vector<Extent> runs;
};

// Rows that are rejected before or during the walk expect no runs and zero mapped bytes but keep
// the logical length, unless that is itself unknown. Weakly trusted rows, such as the stale one,
// keep their runs and lose completeness.
TEST(PhysicalClaim, LabelsCountsAndRunsFollowTheCandidateAndItsExtents) {
  // Makes the limit case exact: 10 bytes at 991 end at 1001, one past the volume, and the valid
  // extent before it is discarded too.
  const std::uint64_t volume = 1'000;
  const std::vector<ClaimCase> cases = {
      {"touching extents make one run",
       [](auto&) {},
       {{100, 10}, {110, 10}},
       "Revalidated deleted metadata claim",
       20,
       20,
       20,
       true,
       {{100, 20}}},
      {"unknown size",
       [](auto& c) { c.logical_size.reset(); },
       {{100, 20}},
       "Length unavailable",
       0,
       0,
       0,
       false,
       {}},
      {"resident",
       [](auto& c) { c.evidence.extents.resident = true; },
       {{100, 20}},
       "Resident metadata",
       20,
       0,
       0,
       false,
       {}},
      {"compressed",
       [](auto& c) { c.evidence.extents.compressed = true; },
       {{100, 20}},
       "Encoded backing; logical mapping unavailable",
       20,
       0,
       0,
       false,
       {}},
      {"sparse",
       [](auto& c) { c.evidence.extents.sparse = true; },
       {{100, 20}},
       "Sparse or synthetic zero regions; mapping unavailable",
       20,
       0,
       0,
       false,
       {}},
      {"one byte past the volume",
       [](auto&) {},
       {{100, 10}, {991, 10}},
       "Extent outside volume or overflow",
       20,
       0,
       0,
       false,
       {}},
      {"an end that overflows",
       [](auto&) {},
       {{UINT64_MAX - 5, 10}},
       "Extent outside volume or overflow",
       20,
       0,
       0,
       false,
       {}},
      {"the same range twice",
       [](auto& c) { c.logical_size = 40; },
       {{100, 20}, {100, 20}},
       "Revalidated deleted metadata claim",
       40,
       40,
       20,
       false,
       {{100, 20}, {100, 20}}},
      {"a list that ends early",
       [](auto&) {},
       {{100, 12}},
       "Revalidated deleted metadata claim",
       20,
       12,
       12,
       false,
       {{100, 12}}},
      {"extents past the size are cut",
       [](auto&) {},
       {{100, 0}, {200, 15}, {300, 50}},
       "Revalidated deleted metadata claim",
       20,
       20,
       20,
       true,
       {{200, 15}, {300, 5}}},
      {"stale",
       [](auto& c) { c.evidence.extents.stale = true; },
       {{100, 20}},
       "Stale metadata claim",
       20,
       20,
       20,
       false,
       {{100, 20}}},
      {"start inferred",
       [](auto& c) { c.evidence.extents.start_inferred = true; },
       {{100, 20}},
       "Inferred layout claim",
       20,
       20,
       20,
       false,
       {{100, 20}}},
      {"no chain",
       [](auto& c) { c.evidence.extents.chain_known = false; },
       {{100, 20}},
       "Inferred layout claim",
       20,
       20,
       20,
       false,
       {{100, 20}}},
      {"carved without a chain",
       [](auto& c) {
         // Without the chain an ordinary candidate is labelled inferred and incomplete. A carved
         // one has no chain to know, so it keeps its own label and can still be complete.
         c.evidence.extents.chain_known = false;
         c.filesystem_object = zephrin::fs::CarvedObject{100, "jpeg", "jpg"};
       },
       {{100, 20}},
       "Signature-carved extent",
       20,
       20,
       20,
       true,
       {{100, 20}}},
      {"live",
       [](auto& c) { c.deleted = false; },
       {{100, 20}},
       "Revalidated live metadata claim",
       20,
       20,
       20,
       true,
       {{100, 20}}},
  };
  for (const auto& k : cases) {
    // Built anew for each row, since `tweak` changes the candidate in place and would otherwise
    // carry over into the next one.
    auto c = trusted_candidate("a.bin", 20);
    k.tweak(c);
    const PhysicalClaim claim = build_physical_claim(c, k.extents, volume);
    // Adds the row's description to a failed check, which would otherwise not tell which row it
    // came from.
    SCOPED_TRACE(k.what);
    EXPECT_EQ(claim.label, k.label);
    EXPECT_EQ(claim.logical_bytes, k.logical);
    EXPECT_EQ(claim.mapped_bytes, k.mapped);
    EXPECT_EQ(claim.unique_bytes, k.unique);
    EXPECT_EQ(claim.mapped, k.mapped != 0);
    EXPECT_EQ(claim.layout_complete, k.complete);
    EXPECT_EQ(claim.runs, k.runs);
  }
}

// The row has no volume, so both answers come from the branch without geometry. The extent budget
// must be tested there as well, ahead of the geometry label.
TEST(PhysicalClaim, ExtentBudgetHoldsWithoutAFileSystem) {
  std::vector<Extent> many;
  // One byte at every second offset, so no two extents touch. The list has 32,769 entries, one
  // over the budget.
  for (std::uint64_t i = 0; i < MAX_CLAIM_EXTENTS + 1; ++i) many.push_back({i * 2, 1});
  Row row(trusted_candidate("a.bin", many.size()), "", many, nullptr);
  EXPECT_EQ(entry_claim(row.entry, row.source->current, many).label,
            "Extent count budget exceeded");
  // Exactly 32,768 extents are allowed, so the budget no longer applies and the missing volume
  // becomes the reason.
  many.pop_back();
  EXPECT_EQ(entry_claim(row.entry, row.source->current, many).label, "Volume geometry unavailable");
}

// Stored and refreshed evidence are made to disagree. Going by the refreshed candidate alone, both
// claims would be complete and labelled as revalidated.
TEST(PhysicalClaim, StoredStaleOrInferredEvidenceDistrustsAMappedClaim) {
  auto volume = std::make_shared<FakeVolume>(10, 0, 100);
  auto stored = trusted_candidate("a.bin", 20);
  stored.evidence.extents.stale = true;
  Row stale(stored, "", {{100, 20}}, volume);
  // Replaces the current candidate with one whose evidence is good, leaving the stale mark in the
  // stored entry only.
  stale.source->current = trusted_candidate("a.bin", 20);
  auto claim = entry_claim(stale.entry, stale.source->current, {{100, 20}});
  EXPECT_EQ(claim.label, "Stale metadata claim");
  EXPECT_FALSE(claim.layout_complete);

  stored = trusted_candidate("a.bin", 20);
  stored.evidence.extents.heuristic = true;
  Row inferred(stored, "", {{100, 20}}, volume);
  inferred.source->current = trusted_candidate("a.bin", 20);
  claim = entry_claim(inferred.entry, inferred.source->current, {{100, 20}});
  EXPECT_EQ(claim.label, "Inferred layout claim");
  EXPECT_FALSE(claim.layout_complete);
}

// The unsorted input shows each rule at once: {0,0} is dropped, {10,10} and {20,5} touch and
// become {10,15}, and {50,10} and {55,20} overlap and become {50,25}.
TEST(PhysicalClaim, NormalizeAndOverlapSweep) {
  EXPECT_EQ(normalize_ranges({{50, 10}, {0, 0}, {10, 10}, {20, 5}, {55, 20}}),
            (std::vector<Extent>{{10, 15}, {50, 25}}));
  // The second range ends two bytes before the first begins, so they stay apart even though the
  // first runs past the 64-bit maximum.
  EXPECT_EQ(normalize_ranges({{UINT64_MAX - 1, 10}, {UINT64_MAX - 5, 2}}).size(), 2u);
  const std::vector<Extent> a{{0, 10}, {20, 10}, {40, 10}};
  const std::vector<Extent> b{{5, 20}, {45, 100}};
  // The range 5 to 25 in `b` meets two ranges of `a`, 5 bytes each, so the sweep must keep it
  // after the first match. The last 5 bytes are 45 to 50.
  EXPECT_EQ(overlap_bytes(a, b), 5u + 5u + 5u);
  EXPECT_EQ(overlap_bytes(b, a), 15u);
  EXPECT_EQ(overlap_bytes(a, {}), 0u);
  // Both ends are held at the 64-bit maximum, which leaves the 4 bytes from the later start. A
  // wrapped end would lie below its start and give no overlap.
  EXPECT_EQ(overlap_bytes({{UINT64_MAX - 10, 100}}, {{UINT64_MAX - 4, 100}}), 4u);
}

}  // namespace
}  // namespace kld::engine
