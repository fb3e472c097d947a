/*
 * Exercises the comparison of two candidates from refusal to verdict, with in-memory rows in place
 * of a real volume. The content tests build a Pair, whose rows share one volume and one spec, then
 * bend a single property and read the result, note or error. The relation tests skip the streams
 * and hand rows, candidates and extents straight to relate_physical_claims. Expected texts are
 * matched literally, so rewording a message in the code means changing it here too.
 */
#include "engine/inspect/candidate_compare.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/inspect/inspect_test_support.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {
namespace {

using inspect::testing::FakeVolume;
using inspect::testing::Row;
using inspect::testing::trusted_candidate;
using zephrin::fs::RecoveryCandidate;

// Hashes the plain bytes in one update, which gives an expected value that does not depend on how
// the code under test splits its reads.
std::string sha_hex(std::string_view bytes) {
  kld::base::Sha256 d;
  d.update(bytes);
  return kld::base::to_hex(d.finish());
}

// The volume and spec are declared before the rows because members are initialised in declaration
// order and both rows take them. Sharing them is what makes the two entries count as one source
// and one view.
struct Pair {
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>(512, 0, 1 << 20);
  std::shared_ptr<const SourceSpec> spec = std::make_shared<const SourceSpec>();
  Row a, b;
  Pair(std::string bytes_a, std::vector<Extent> ext_a, std::string bytes_b,
       std::vector<Extent> ext_b)
      : a(trusted_candidate("a.bin", bytes_a.size(), 1), bytes_a, ext_a, volume, spec),
        b(trusted_candidate("b.bin", bytes_b.size(), 2), bytes_b, ext_b, volume, spec) {
    // The ids must differ, or every comparison would be refused as a candidate paired with itself.
    a.entry.row.id = "1";
    b.entry.row.id = "2";
  }
  auto compare() {
    return compare_reconstructed_streams(a.entry, b.entry, inspect::testing::passing_gate());
  }
};

TEST(CandidateCompare, RefusalsComeBeforeAnyRead) {
  Pair p("abc", {{0, 3}}, "abc", {{512, 3}});
  auto same = compare_reconstructed_streams(p.a.entry, p.a.entry, inspect::testing::passing_gate());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Select two distinct candidates from the same source");
  // This copy keeps id 2, so only its spec can cause the refusal. The new spec is a separate
  // object with another path, which takes the decision past the pointer test to same_source.
  auto other_source = p.b.entry;
  auto spec = std::make_shared<SourceSpec>();
  spec->path = "/elsewhere.img";
  other_source.spec = spec;
  auto refused =
      compare_reconstructed_streams(p.a.entry, other_source, inspect::testing::passing_gate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Select two distinct candidates from the same source");
  p.a.entry.candidate.logical_size.reset();
  EXPECT_EQ(p.compare().error(), "First length unavailable");
  // The first length has to be restored, since it is checked before the second and would hide that
  // error.
  p.a.entry.candidate.logical_size = 3;
  p.b.entry.candidate.logical_size.reset();
  EXPECT_EQ(p.compare().error(), "Second length unavailable");
}

TEST(CandidateCompare, VerdictsAndNotesFollowLengthsDigestsAndEvidence) {
  const std::string full_note =
      "Full SHA-256 comparison of both reconstructed streams. This does not verify the original "
      "historical files.";
  const std::string uncertain_note =
      "Full equality not asserted: incomplete, inferred, stale or unreadable evidence. Header "
      "hashes describe reconstructed bytes only.";
  {
    // Two empty streams have equal length and sit under the limit, so they are fully compared:
    // header and whole digest are both the hash of zero bytes.
    Pair p("", {}, "", {});
    auto r = p.compare();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->result, "Byte-identical reconstructed streams");
    EXPECT_EQ(r->first_header, sha_hex(""));
    EXPECT_EQ(r->first_sha256, sha_hex(""));
    EXPECT_EQ(r->note, full_note);
  }
  {
    std::string bytes(200'000, 'q');
    // The changed byte lies past the 65,536 header bytes, so the headers agree and only the full
    // digest can tell the streams apart.
    bytes[150'000] = 'z';
    Pair p(bytes, {{0, bytes.size()}}, std::string(200'000, 'q'), {{1 << 20, 200'000}});
    auto r = p.compare();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, "Reconstructed content differs");
    EXPECT_EQ(r->first_header, r->second_header);
    EXPECT_EQ(r->first_sha256, sha_hex(bytes));
    EXPECT_EQ(r->extent_relation.relation, "Disjoint mapped physical ranges");
  }
  {
    // Lengths 4 and 3 rule out a full hash, and the length verdict is tested before the headers
    // are looked at.
    Pair p("abcd", {{0, 4}}, "abc", {{512, 3}});
    EXPECT_EQ(p.compare()->result, "Different logical lengths");
  }
  {
    Pair p("same", {{0, 4}}, "same", {{512, 4}});
    // One stale flag on one entry is enough: the streams are equal and only 4 bytes long, yet no
    // full digest is taken.
    p.a.entry.candidate.evidence.extents.stale = true;
    auto r = p.compare();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, "Matching header only; incomplete or uncertain layout");
    EXPECT_EQ(r->note, uncertain_note);
    EXPECT_FALSE(r->first_sha256);
  }
}

TEST(CandidateCompare, EqualStreamsOverFortyMebibytesCompareTheirHeadersOnly) {
  // 50 MiB is 52,428,800 bytes, above the limit of 41,943,040, so equal length and good evidence
  // still lead to header digests alone.
  const std::string bytes(50 * 1024 * 1024, 'x');
  Pair p(bytes, {{0, bytes.size()}}, bytes, {{bytes.size(), bytes.size()}});
  auto r = p.compare();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "Matching header only; full content not compared");
  // Pins the size-limit note by its length alone, so any rewording that changes the character
  // count fails here.
  EXPECT_EQ(r->note.size(), 137u);
  EXPECT_FALSE(r->first_sha256);
  EXPECT_FALSE(r->second_sha256);
  EXPECT_EQ(r->first_header, sha_hex(std::string_view(bytes).substr(0, 65'536)));
}

TEST(CandidateCompare, AStreamWhoseLengthChangedIsRefused) {
  Pair p("abc", {{0, 3}}, "abc", {{512, 3}});
  // The stream now measures 4 bytes while the entry's logical size is still 3.
  p.b.source->bytes = "abcd";
  EXPECT_EQ(p.compare().error(), "Content length changed since scan");
}

TEST(CandidateCompare, AnEndedLaneStopsTheFullHash) {
  // The stream must be longer than 64 KiB, because the budget is tested only in the chunk loop
  // after the header.
  const std::string bytes(3 * 1024 * 1024, 'x');
  Pair p(bytes, {{0, bytes.size()}}, bytes, {{bytes.size(), bytes.size()}});
  // A budget of zero seconds has run out by the time the first chunk is due.
  begin_interactive_scope(ScanControl::create(),
                          LaneBudget{1 << 30, 1000, std::chrono::seconds(0)});
  auto r = p.compare();
  // The scope is closed before the assertions, since a failing ASSERT returns at once and would
  // leave it open for later tests.
  end_interactive_scope();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Comparison cancelled or budget exceeded");
}

// One row of the relation table. The tweak edits both candidates before the rows are built, and an
// empty overlap stands for an unavailable relation, as opposed to a measured "0".
struct RelationCase {
  const char* what;
  std::vector<Extent> a, b;
  std::function<void(RecoveryCandidate&, RecoveryCandidate&)> tweak;
  std::string relation;
  std::optional<std::string> overlap;
};

TEST(CandidateCompare, PhysicalRelationsTakeTheFirstMatchingRow) {
  auto none = [](auto&, auto&) {};
  // Several rows would fit more than one relation and so fix the order of the branches: 0+60 lies
  // wholly inside 0+100 but is reported as a shared start. The same 20+30 inside 0+100 moves from
  // contained to merely overlapping once one layout is incomplete, and 0+100 beside 200+100 is
  // called disjoint only while both layouts are complete.
  const std::vector<RelationCase> cases = {
      {"same runs", {{0, 100}}, {{0, 100}}, none, "Same mapped physical ranges", "100"},
      {"same ranges, other order",
       {{0, 50}, {100, 50}},
       {{100, 50}, {0, 50}},
       none,
       "Same physical ranges; different logical order",
       "100"},
      {"same start, other length",
       {{0, 100}},
       {{0, 60}},
       none,
       "Same start; alternative layout or length",
       "60"},
      {"contained",
       {{0, 100}},
       {{20, 30}},
       none,
       "Contained physical range; possible embedded content",
       "30"},
      {"contained, one layout incomplete",
       {{0, 100}},
       {{20, 30}},
       [](auto&, auto& b) { b.evidence.extents.complete = false; },
       "Overlapping physical claims",
       "30"},
      {"same ranges, layout uncertain",
       {{0, 50}, {100, 50}},
       {{100, 50}, {0, 50}},
       [](auto& a, auto&) { a.evidence.extents.chain_known = false; },
       "Same claimed ranges; layout uncertain",
       "100"},
      {"disjoint", {{0, 100}}, {{200, 100}}, none, "Disjoint mapped physical ranges", "0"},
      {"disjoint, inferred",
       {{0, 100}},
       {{200, 100}},
       [](auto& a, auto&) { a.evidence.extents.heuristic = true; },
       "No overlap in observed claims",
       "0"},
      {"resident",
       {{0, 100}},
       {{200, 100}},
       [](auto& a, auto&) { a.evidence.extents.resident = true; },
       "Physical relation unavailable",
       std::nullopt},
  };
  auto volume = std::make_shared<FakeVolume>(512, 0, 1 << 20);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto ca = trusted_candidate("a.bin", total_length(k.a), 1);
    auto cb = trusted_candidate("b.bin", total_length(k.b), 2);
    k.tweak(ca, cb);
    // The bytes can stay empty because relating claims never reads a stream.
    Row a(ca, "", k.a, volume), b(cb, "", k.b, volume);
    // Both entries need a matching spec, or each case would end as a different source before its
    // extents were looked at.
    b.entry.spec = a.entry.spec;
    const auto r = relate_physical_claims({a.entry, ca, k.a}, {b.entry, cb, k.b});
    EXPECT_EQ(r.relation, k.relation);
    EXPECT_EQ(r.overlap_bytes, k.overlap);
  }
}

TEST(CandidateCompare, ViewsSourcesAndLiveOwnersShapeTheRelationNote) {
  auto volume = std::make_shared<FakeVolume>(512, 0, 1 << 20);
  auto ca = trusted_candidate("a.bin", 100, 1);
  auto cb = trusted_candidate("b.bin", 100, 2);
  // The claims cover 0 to 100 and 50 to 150, so they share 50 bytes, which the reuse note
  // requires.
  Row a(ca, "", {{0, 100}}, volume), b(cb, "", {{50, 100}}, volume);
  b.entry.spec = a.entry.spec;
  auto r = relate_physical_claims({a.entry, ca, {{0, 100}}}, {b.entry, cb, {{50, 100}}});
  EXPECT_EQ(r.provenance,
            "Revalidated deleted metadata claim / Revalidated deleted metadata claim");
  EXPECT_EQ(r.note,
            "Physical relationships do not establish equal content, original identity, deletion, "
            "or overwrite. Keep both candidates.");
  // Only the second candidate turns live; the first stays deleted, and that mix over shared bytes
  // switches the note.
  cb.deleted = false;
  r = relate_physical_claims({a.entry, ca, {{0, 100}}}, {b.entry, cb, {{50, 100}}});
  EXPECT_EQ(r.note,
            "Deleted/carved and live claims overlap; possible reuse, not proof of overwrite.");
  // Another base alone makes the offsets incomparable, although the extents have not changed.
  b.entry.base = 4096;
  r = relate_physical_claims({a.entry, ca, {{0, 100}}}, {b.entry, cb, {{50, 100}}});
  EXPECT_EQ(r, unavailable_relation("Different source or volume/view"));
  EXPECT_EQ(r.note, "No overlap or duplicate conclusion from incomplete coordinates.");
  // The base is put back so that the next refusal can come only from the filesystem sizes.
  b.entry.base = 0;
  b.source->volume = std::make_shared<FakeVolume>(512, 0, 10);
  r = relate_physical_claims({a.entry, ca, {{0, 100}}}, {b.entry, cb, {{50, 100}}});
  EXPECT_EQ(r.provenance, "Different source or volume/view");
}

}  // namespace
}  // namespace kld::engine
