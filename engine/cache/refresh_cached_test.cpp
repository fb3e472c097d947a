// The reconnect sink against cached entries built in memory: only an exact
// twin fills its slot and takes the cached id; everything else marks the
// reconnect changed.
#include "engine/cache/refresh_cached.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/uuid.h"
#include "engine/store/candidate_row.h"

namespace kld::engine {
namespace {

using zephrin::fs::CandidateTimestamps;
using zephrin::fs::FileSystemKind;
using zephrin::fs::NtfsObject;
using zephrin::fs::RecoveryCandidate;

// Two calls with different records differ only in record and random id, so the object identity
// alone tells the entries apart.
RecoveryCandidate deleted_file(std::uint64_t record) {
  RecoveryCandidate c;
  c.id = kld::base::uuid_v4();
  c.filesystem = FileSystemKind::Ntfs;
  c.filesystem_object = NtfsObject{record, 3, std::nullopt};
  c.original_name = "report.txt";
  c.original_path = "/docs/report.txt";
  c.logical_size = 7000;
  c.deleted = true;
  // The seconds and the text name the same instant: 1,700,000,000 is 22:13:20 UTC on 14 November
  // 2023. The cases below move them together or singly.
  c.timestamps.modified = 1'700'000'000;
  c.timestamps.modified_iso = "2023-11-14T22:13:20Z";
  return c;
}

// Journal name, base and directory flag keep their defaults, so the cached side carries no journal
// evidence unless a test adds it.
Entry cached(const RecoveryCandidate& c) {
  Entry e;
  e.candidate = c;
  e.label = "Volume";
  return e;
}

// The rescan's row of the same object: a fresh id, as every scan gives.
store::CandidateEntry rediscovered(const Entry& e, const std::shared_ptr<const SourceSpec>& spec) {
  store::CandidateEntry r;
  r.candidate = e.candidate;
  r.candidate.id = kld::base::uuid_v4();
  // Built after the id is replaced, so the labels come from the candidate as the rescan would hold
  // it.
  r.row = store::candidate_labels(r.candidate, e.label, e.base);
  r.label = e.label;
  r.base = e.base;
  r.directory = e.directory;
  r.spec = spec;
  // The evidence is copied into an object of its own, so a match has to come from comparing values
  // and not pointers.
  if (e.journal_name) r.journal_evidence = std::make_shared<JournalNameEvidence>(*e.journal_name);
  return r;
}

// The sink views `entries` through a span, so a fixture has to stay alive as long as the sinks
// made from it. Tests therefore keep it in a named local and do not call `sink()` on a temporary.
struct Fixture {
  std::vector<Entry> entries{cached(deleted_file(40)), cached(deleted_file(41))};
  std::shared_ptr<const SourceSpec> spec = std::make_shared<SourceSpec>();
  CachedCandidateRefresher sink() const {
    std::map<CachedObjectIdentity, std::size_t> map;
    // The index stored with each identity is also the slot number; entry 41 sits at index 1 and so
    // fills slot 1.
    for (std::size_t i = 0; i < entries.size(); ++i)
      map.emplace(cached_object_identity(entries[i].candidate, entries[i].directory), i);
    return CachedCandidateRefresher(entries, spec, std::move(map));
  }
};

// Each case edits one rediscovered copy of entry 1 before handing it to the sink. Edits leave the
// object identity alone, so the lookup succeeds and the outcome rests on the twin comparison.
TEST(RefreshCached, OnlyAnExactTwinTakesTheCachedId) {
  struct Case {
    const char* name;
    std::function<void(store::CandidateEntry&)> edit;
    bool twin;
  };
  const Case cases[] = {
      {"unchanged", [](store::CandidateEntry&) {}, true},
      {"health and evidence are not compared",
       [](store::CandidateEntry& r) {
         // Both fields lie outside the comparison, so changing them still gives a twin.
         r.candidate.health.likelihood = 3;
         r.candidate.evidence.metadata_only = true;
       },
       true},
      {"modified one second later",
       [](store::CandidateEntry& r) {
         *r.candidate.timestamps.modified += 1;
         // The text moves along with the seconds here, as a real change of time would; the next
         // case leaves the text behind.
         r.candidate.timestamps.modified_iso = "2023-11-14T22:13:21Z";
       },
       false},
      {"only the seconds moved",
       [](store::CandidateEntry& r) { *r.candidate.timestamps.modified += 1; }, false},
      {"found under a partition label", [](store::CandidateEntry& r) { r.label = "Partition 1"; },
       false},
      {"another base", [](store::CandidateEntry& r) { r.base = 1'048'576; }, false},
      {"another size", [](store::CandidateEntry& r) { r.candidate.logical_size = 7001; }, false},
      {"size now unknown", [](store::CandidateEntry& r) { r.candidate.logical_size.reset(); },
       false},
      {"now live", [](store::CandidateEntry& r) { r.candidate.deleted = false; }, false},
      {"renamed", [](store::CandidateEntry& r) { r.candidate.original_name = "other.txt"; }, false},
      {"path now uncertain", [](store::CandidateEntry& r) { r.candidate.path_uncertain = true; },
       false},
      {"journal evidence appeared",
       [](store::CandidateEntry& r) {
         // The cached entry has no journal name, so the presence of evidence is already a
         // difference, whatever it holds.
         JournalNameEvidence j;
         j.reference = {40, 3};
         j.name = "report.txt";
         r.journal_evidence = std::make_shared<JournalNameEvidence>(j);
       },
       false},
      {"image identity appeared",
       [](store::CandidateEntry& r) {
         // The fixture's spec is shared and const, so the case swaps in a new one. Its backing is
         // the only part of the spec the comparison reads.
         auto spec = std::make_shared<SourceSpec>();
         spec->usn_backing = RawUsnIdentity{7, {}, 1, 2};
         r.spec = spec;
       },
       false},
  };
  for (const Case& c : cases) {
    // The changed flag and the removed identity persist in a sink, so every case starts from a
    // fresh one.
    const Fixture f;
    auto sink = f.sink();
    // Entry 1 and not entry 0, so that a sink filling the first slot regardless of index would
    // fail the checks below.
    store::CandidateEntry r = rediscovered(f.entries[1], f.spec);
    c.edit(r);
    // Read before the move, which leaves `r` without a dependable value.
    const std::string fresh_id = r.row.id;
    refresh_cached_candidate(sink, std::move(r));
    EXPECT_EQ(sink.changed(), !c.twin) << c.name;
    EXPECT_EQ(sink.unmatched().size(), 1u) << c.name;  // taken out either way
    // An assertion that ends the test, because the twin branch dereferences this slot.
    ASSERT_EQ(sink.slots()[1].has_value(), c.twin) << c.name;
    EXPECT_FALSE(sink.slots()[0]) << c.name;
    if (c.twin) {
      const auto& slot = *sink.slots()[1];
      EXPECT_EQ(slot.candidate.id, f.entries[1].candidate.id) << c.name;
      EXPECT_EQ(slot.row.id, f.entries[1].candidate.id.to_string()) << c.name;
      EXPECT_NE(slot.row.id, fresh_id) << c.name;
    }
  }
}

TEST(RefreshCached, IdentityKeepsDirectoryAndJournalApart) {
  Fixture f;
  auto sink = f.sink();
  // Same record as a directory, and as a journal-only object: neither cached.
  store::CandidateEntry as_directory = rediscovered(f.entries[0], f.spec);
  // The flag is part of the map key, so the lookup misses and erases nothing: both identities stay
  // unmatched, where a failed comparison would leave one.
  as_directory.directory = true;
  refresh_cached_candidate(sink, std::move(as_directory));
  EXPECT_TRUE(sink.changed());
  EXPECT_EQ(sink.unmatched().size(), 2u);

  // The first sink is already marked changed and could not show that this candidate marks it too.
  auto second = f.sink();
  store::CandidateEntry journal_only = rediscovered(f.entries[0], f.spec);
  journal_only.candidate.evidence.source = zephrin::fs::EvidenceSource::Journal;
  refresh_cached_candidate(second, std::move(journal_only));
  EXPECT_TRUE(second.changed());
  EXPECT_EQ(second.unmatched().size(), 2u);
}

// The first report uses up the identity, so the second misses the map. It sets the flag but does
// not touch the slot the first one filled.
TEST(RefreshCached, AnObjectReportedTwiceChangesTheReconnect) {
  const Fixture f;
  auto sink = f.sink();
  refresh_cached_candidate(sink, rediscovered(f.entries[0], f.spec));
  EXPECT_FALSE(sink.changed());
  ASSERT_TRUE(sink.slots()[0]);
  refresh_cached_candidate(sink, rediscovered(f.entries[0], f.spec));
  EXPECT_TRUE(sink.changed());
  EXPECT_EQ(sink.slots()[0]->candidate.id, f.entries[0].candidate.id);
}

TEST(RefreshCached, OtherUpdatesAreDroppedUnread) {
  const Fixture f;
  auto sink = f.sink();
  // Goes through `publish`, the entry point a scan uses, while the other tests call the free
  // function directly.
  sink.publish(ScanProgress{1, 2, 3, 0, "metadata", "Volume · NTFS", 0.5});
  sink.publish(ExtEvidenceUpdate{});
  sink.publish(DeepCheckpoint{});
  EXPECT_FALSE(sink.changed());
  EXPECT_EQ(sink.unmatched().size(), 2u);
  EXPECT_FALSE(sink.slots()[0] || sink.slots()[1]);
}

// Each case changes one member of a copy, so a member missing from the comparison would show up as
// a wrong "equal".
TEST(RefreshCached, TimestampsComparePairwise) {
  CandidateTimestamps base;
  // Only the created pair is set. The cases can then test a value going absent, one appearing
  // where there was none, and a text that differs while its seconds agree.
  base.created = 10;
  base.created_iso = "1970-01-01T00:00:10Z";
  struct Case {
    const char* name;
    std::function<void(CandidateTimestamps&)> edit;
    bool equal;
  };
  const Case cases[] = {
      {"same", [](CandidateTimestamps&) {}, true},
      {"created absent", [](CandidateTimestamps& t) { t.created.reset(); }, false},
      {"accessed present", [](CandidateTimestamps& t) { t.accessed = 10; }, false},
      {"modified text present", [](CandidateTimestamps& t) { t.modified_iso = "x"; }, false},
      {"created text differs", [](CandidateTimestamps& t) { t.created_iso = "y"; }, false},
  };
  for (const Case& c : cases) {
    CandidateTimestamps other = base;
    c.edit(other);
    // Compared both ways round, because absent against present must differ whichever side lacks
    // the value.
    EXPECT_EQ(candidate_timestamps_eq(base, other), c.equal) << c.name;
    EXPECT_EQ(candidate_timestamps_eq(other, base), c.equal) << c.name;
  }
}

}  // namespace
}  // namespace kld::engine
