/*
 * Publishes updates through a real sink into an in-memory session and checks the state, store and
 * control they leave behind. The fixture gives the sink and the session the same number, so a test
 * must change the session to see updates dropped. The later tests check the identity key and the
 * index built from it without publishing anything.
 */
#include "engine/scan/scan_progress.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

// The default id is drawn anew on each call, so two entries made from one name share an identity
// but not a row id.
store::CandidateEntry entry(std::string name, std::string id = kld::base::uuid_v4().to_string()) {
  store::CandidateEntry e;
  e.candidate.original_name = name;
  e.candidate.original_path = "\\" + name;
  // The object depends only on the name's length: "a.txt" and "b.txt" both give 5 * 32 = 160, so
  // just their name and path tell them apart.
  e.candidate.filesystem_object = zephrin::fs::FatObject{name.size() * 32};
  e.row.id = std::move(id);
  e.row.name = std::move(name);
  e.label = "Volume";
  return e;
}

ScanProgress progress(std::uint64_t scanned, std::uint64_t total, std::string message) {
  ScanProgress p;
  p.scanned = scanned;
  p.total = total;
  p.records = 5;
  p.unreadable = 4096;
  p.phase = "metadata";
  p.message = std::move(message);
  p.progress = 0.25;
  return p;
}

DeepCheckpoint checkpoint(std::uint64_t next_window) {
  DeepCheckpoint c;
  c.plan_id = "p";
  c.next_window = next_window;
  return c;
}

// The session and control are declared before the sink because members are built in that order and
// the sink takes both.
struct Fixture {
  std::shared_ptr<LiveScanSession> session = std::make_shared<LiveScanSession>();
  ScanControlPtr control = ScanControl::create();
  ScanProgressSink sink;
  explicit Fixture(bool merge = false) : sink(session, 3, control, merge) {
    session->state.session = 3;
  }
};

TEST(ScanProgress, ProgressUpdatesTheLiveCounters) {
  Fixture f;
  f.sink.publish(progress(0, 0, "Volume · NTFS · walk"));
  const ScanState& s = f.session->state;
  EXPECT_EQ(s.phase, "metadata");
  EXPECT_EQ(s.message, "Volume · NTFS · walk");
  EXPECT_EQ(s.scanned, "0");
  EXPECT_EQ(s.total, "0");
  EXPECT_EQ(s.unreadable, "4096");
  EXPECT_EQ(s.records, 5u);
  EXPECT_EQ(s.progress, 0.25);
  // This is the largest 64-bit value; the state keeps counters as text, so every digit must come
  // through.
  f.sink.publish(progress(18446744073709551615u, 7, "later"));
  EXPECT_EQ(s.scanned, "18446744073709551615");

  // A pending cancel is not overwritten.
  f.session->state.state = "cancelling";
  f.sink.publish(progress(1, 2, "ignored"));
  EXPECT_EQ(s.message, "later");
  EXPECT_EQ(s.total, "7");

  // A phase change takes the same path as other progress, so a pending cancel holds it back too.
  publish_scan_phase(f.sink, "opening", "phase", 9, 0);
  EXPECT_EQ(s.message, "later");
}

TEST(ScanProgress, CandidatesAppendUntilRefused) {
  Fixture f;
  f.sink.publish(entry("a.txt", "id-1"));
  f.sink.publish(entry("b.txt", "id-2"));
  EXPECT_EQ(f.session->store->size(), 2u);
  EXPECT_EQ(f.session->state.found, 2u);
  EXPECT_EQ(f.session->state.available, 2u);
  EXPECT_FALSE(f.sink.limit_raised());

  // A repeated id is refused: the limit flag rises and the scan is cancelled.
  f.sink.publish(entry("c.txt", "id-1"));
  // The refused entry leaves the store as it was, with the first "id-1" row still in place.
  EXPECT_EQ(f.session->store->size(), 2u);
  EXPECT_TRUE(f.sink.limit_raised());
  EXPECT_EQ(f.control->state(), RunState::Cancelled);
  EXPECT_TRUE(f.control->stop_requested());

  // Someone else holding the store refuses the next one as well.
  Fixture held;
  // This copy raises the store's use count to 2, which is enough for the next append to be
  // refused.
  const auto other = held.session->store;
  held.sink.publish(entry("d.txt"));
  EXPECT_EQ(held.session->store->size(), 0u);
  EXPECT_TRUE(held.sink.limit_raised());
}

TEST(ScanProgress, ProceedSurvivesARefusal) {
  Fixture f;
  // Finishing first puts the control in Proceed, which the stop request made by the refusal does
  // not change. The limit flag is then the only trace of it.
  f.control->finish();
  f.sink.publish(entry("a", "same"));
  f.sink.publish(entry("b", "same"));
  EXPECT_TRUE(f.sink.limit_raised());
  EXPECT_EQ(f.control->state(), RunState::Proceed);
}

TEST(ScanProgress, ForeignSessionAndPoisonedLockDropUpdates) {
  Fixture f;
  f.session->state.session = 4;  // the user opened another session
  f.sink.publish(entry("a"));
  f.sink.publish(progress(1, 1, "x"));
  EXPECT_EQ(f.session->store->size(), 0u);
  EXPECT_EQ(f.session->state.message, "");

  Fixture p;
  try {
    // The exception unwinds past the live guard, and that poisons the mutex.
    auto guard = p.session->mutex.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(p.session->mutex.poisoned());
  p.sink.publish(entry("a"));
  EXPECT_EQ(p.session->store->size(), 0u);
  // The publisher returns before it handles the candidate, so this counts as a dropped update and
  // not as a refusal.
  EXPECT_FALSE(p.sink.limit_raised());
}

TEST(ScanProgress, MergeReplacesRediscoveredRows) {
  Fixture f(/*merge=*/true);
  f.sink.publish(entry("a.txt", "first-id"));
  f.sink.publish(entry("b.txt", "second-id"));
  ASSERT_EQ(f.session->store->size(), 2u);
  // Taken after both appends, so the check below measures the replacement alone.
  const std::uint64_t revision = f.session->state.candidate_revision;

  // Same name, path, object and label as the first row, hence the same key; the new row id is not
  // part of it.
  auto again = entry("a.txt", "new-id");
  again.row.status = "Recoverable";
  f.sink.publish(std::move(again));
  const auto& rows = *f.session->store;
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.session->state.found, 2u);
  // The replacement brings the new status but takes over the stored id.
  EXPECT_EQ(rows[0].row.id, "first-id");
  EXPECT_EQ(rows[0].row.status, "Recoverable");
  EXPECT_EQ(f.session->state.candidate_revision, revision + 1);
  EXPECT_FALSE(f.sink.limit_raised());

  // Another directory flag is another identity.
  auto folder = entry("a.txt", "third-id");
  folder.directory = true;
  f.sink.publish(std::move(folder));
  EXPECT_EQ(rows.size(), 3u);
}

TEST(ScanProgress, ExtEvidenceCancelsAndCheckpointsFollowTheLimit) {
  Fixture f;
  f.sink.publish(checkpoint(2));
  ASSERT_TRUE(f.session->state.checkpoint);
  EXPECT_EQ(f.session->state.checkpoint->next_window, 2u);

  // EXT evidence stops the scan without raising the limit, so the checkpoint dropped next is
  // dropped for the stopped control alone.
  f.sink.publish(ExtEvidenceUpdate{});
  EXPECT_EQ(f.session->state.message, EXT_EVIDENCE_NOT_ADMITTED);
  EXPECT_EQ(f.control->state(), RunState::Cancelled);
  EXPECT_EQ(f.session->store->size(), 0u);
  EXPECT_FALSE(f.sink.limit_raised());
  // Cancelled: a later checkpoint is dropped.
  f.sink.publish(checkpoint(3));
  EXPECT_EQ(f.session->state.checkpoint->next_window, 2u);

  Fixture limited;
  limited.control->finish();  // proceed: only the limit flag can drop it
  limited.sink.publish(entry("a", "x"));
  limited.sink.publish(entry("b", "x"));
  ASSERT_TRUE(limited.sink.limit_raised());
  limited.sink.publish(checkpoint(0));
  EXPECT_FALSE(limited.session->state.checkpoint);
}

TEST(ScanProgress, IdentityKeysDoNotMeetAcrossParts) {
  auto a = entry("x");
  auto b = entry("x");
  EXPECT_EQ(candidate_identity_key(a), candidate_identity_key(b));
  b.base = 1;
  EXPECT_NE(candidate_identity_key(a), candidate_identity_key(b));
  // Without lengths, label "Volume:1" with name "x" could run together like label "Volume" with
  // name "1:x". With them the keys already part at the first character, "8:Volume:1" against
  // "6:Volume".
  auto c = entry("x");
  c.label = "Volume:1";
  auto d = entry("x");
  d.label = "Volume";
  d.candidate.original_name = "1:x";
  EXPECT_NE(candidate_identity_key(c), candidate_identity_key(d));
  auto e = entry("x");
  // An absent path is written as "-", which differs from any path that is present.
  e.candidate.original_path.reset();
  EXPECT_NE(candidate_identity_key(a), candidate_identity_key(e));
}

// Two rows are one identity exactly when every member agrees.
TEST(CandidateIdentity, EveryMemberCounts) {
  using zephrin::fs::CarvedObject;
  using zephrin::fs::NtfsObject;
  using Edit = void (*)(store::CandidateEntry&);
  struct Case {
    const char* what;
    Edit both;   // applied to the two rows
    Edit other;  // applied to the second only
    bool same;
  };
  // Does nothing, for cases that need only one of the two edits.
  const Edit none = [](store::CandidateEntry&) {};
  const Case cases[] = {
      {"nothing", none, none, true},
      {"logical size", none, [](store::CandidateEntry& e) { e.candidate.logical_size = 10; },
       false},
      {"logical size absent on one", none,
       [](store::CandidateEntry& e) { e.candidate.logical_size.reset(); }, false},
      {"name absent on one", none,
       [](store::CandidateEntry& e) { e.candidate.original_name.reset(); }, false},
      {"name absent on both", [](store::CandidateEntry& e) { e.candidate.original_name.reset(); },
       none, true},
      {"row id and display name", none,
       [](store::CandidateEntry& e) {
         // Row id and display name lie outside the key, so a rediscovered file matches its old row
         // despite a fresh id.
         e.row.id = "other";
         e.row.name = "other";
       },
       true},
      {"ntfs stream",
       [](store::CandidateEntry& e) {
         e.candidate.filesystem_object = NtfsObject{5, 1, std::nullopt};
       },
       [](store::CandidateEntry& e) {
         e.candidate.filesystem_object = NtfsObject{5, 1, std::string("alt")};
       },
       false},
      {"carved extension",
       [](store::CandidateEntry& e) {
         e.candidate.filesystem_object = CarvedObject{4096, "jpeg", "jpg"};
       },
       [](store::CandidateEntry& e) {
         // Only the extension differs, and the object's text does not carry it; the key tells
         // these two apart through its separate extension part.
         e.candidate.filesystem_object = CarvedObject{4096, "jpeg", "jpe"};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = entry("x.jpg");
    a.candidate.logical_size = 9;
    c.both(a);
    // The copy is made after the shared edit and before the second one, so the rows differ in
    // nothing but what the second edit changes.
    auto b = a;
    c.other(b);
    EXPECT_EQ(candidate_identity_key(a) == candidate_identity_key(b), c.same);
  }
}

TEST(CandidateIdentity, LaterRowOfOneIdentityWinsTheIndex) {
  std::vector<store::CandidateEntry> rows;
  for (int i = 0; i < 13; ++i) rows.push_back(entry("f" + std::to_string(i)));
  // Row 12 now repeats the identity of row 10 under its own row id.
  rows[12] = entry("f10");
  auto built = store::ResultStore::index_candidates(std::move(rows), {});
  ASSERT_TRUE(built.has_value());
  std::unordered_map<std::string, std::size_t> index;
  // Covers rows 10, 11 and 12, which hold f10, f11 and f10: two keys, with f10 pointing at 12
  // because the later row overwrites the earlier.
  collect_candidate_refs(*built, 10, 3, index);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(candidate_identity_key((*built)[10])), 12u);
  EXPECT_EQ(index.at(candidate_identity_key((*built)[11])), 11u);
  // A range past the end stops at the last row.
  index.clear();
  collect_candidate_refs(*built, 12, 100, index);
  EXPECT_EQ(index.size(), 1u);
}

}  // namespace
}  // namespace kld::engine
