// The candidate operations of the current session: a refreshed row put back
// only when it is the same file and the store is not shared, photo metadata
// stored on a photo or kept pending while a listing holds the store (with
// the paged selection carried to the new revision only from the current
// one), and the admission of interactive reads. And the reopen road of a
// session saved with change-journal evidence: the journal volume of the usn
// fixture (mkntfs, ntfs-3g) scanned as the program scans it, saved by the
// program's save and reopened by its opener.
#include "app/shell/session_reopen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/save_services_test_support.h"
#include "app/shell/scan_start.h"
#include "app/shell/source_registry.h"
#include "engine/cache/cache_reopen_test_support.h"
#include "engine/store/paged_selection.h"

namespace kld::app {
namespace {

using kld::store::CandidateEntry;

// The number drives the id, the name, the path and the filesystem object, so two calls with the
// same number describe the same file and different numbers never do. The kind can change without
// changing the file's identity.
CandidateEntry photo_entry(std::uint64_t n, std::string kind = "Photos") {
  CandidateEntry e;
  e.row.id = fmt::format("00000000-0000-4000-8000-{:012x}", n);
  e.row.name = fmt::format("img{}.jpg", n);
  e.row.kind = std::move(kind);
  e.row.size = "100";
  e.row.status = "Possible";
  e.candidate.original_name = e.row.name;
  e.candidate.original_path = "\\" + e.row.name;
  e.candidate.logical_size = 100;
  // Number 1 gives 4096 + 32 = 4128, the value the "object" case below reuses under another type.
  e.candidate.filesystem_object = zephrin::fs::FatObject{4096 + 32 * n};
  e.label = "Volume";
  return e;
}

// Three rows at index 0 to 2, numbered 1 to 3, the last one not a photo. Session 3 and the row
// count 3 reappear in the selection stamps. The guard ends with this function, so a test can take
// the lock itself.
AppState session_with_rows() {
  AppState app = app_state_new();
  auto guard = lock_app(*app);
  app->state.session = 3;
  app->store->append_candidate(photo_entry(1));
  app->store->append_candidate(photo_entry(2));
  app->store->append_candidate(photo_entry(3, "Documents"));
  return app;
}

// Sets the model alone, which is enough to tell which of two writes reached the row.
kld::store::PhotoMetadata camera(std::string model) {
  kld::store::PhotoMetadata p;
  p.model = std::move(model);
  return p;
}

TEST(CandidateRefresh, SameFileReplacesTheRowAndLogsTheRevision) {
  AppState app = session_with_rows();
  auto guard = lock_app(*app);
  CandidateEntry fresh = photo_entry(1);
  // A re-read row may arrive under a different id; the stored id has to survive the replacement.
  fresh.row.id = "another id";
  fresh.row.detail = "re-read";
  refresh_candidate(*app, 0, fresh);
  EXPECT_EQ((*app->store)[0].row.detail, "re-read");
  EXPECT_EQ((*app->store)[0].row.id, photo_entry(1).row.id);
  EXPECT_EQ(app->state.candidate_revision, 1u);
  // The log maps revision to row number, so {1, 0} reads as revision 1 having changed row 0.
  EXPECT_EQ(app->candidate_updates, (std::map<std::uint64_t, std::size_t>{{1, 0}}));
  // A second change of the row drops its older revision from the log.
  refresh_candidate(*app, 0, photo_entry(1));
  EXPECT_EQ(app->state.candidate_revision, 2u);
  EXPECT_EQ(app->candidate_updates, (std::map<std::uint64_t, std::size_t>{{2, 0}}));
  EXPECT_EQ(app->candidate_update_rows.at(0), 2u);
}

// The cases each alter one field of the identity comparison, so a field left out of that
// comparison would let the row through and fail its case.
TEST(CandidateRefresh, AnotherFileOrASharedStoreDropsTheRefreshedRow) {
  struct Case {
    const char* name;
    std::function<void(CandidateEntry&)> change;
  };
  const std::vector<Case> cases = {
      {"object",
       [](CandidateEntry& e) {
         // The same number as the stored FAT object but another object type, which shows that the
         // type takes part in the comparison.
         e.candidate.filesystem_object = zephrin::fs::ExFatObject{4096 + 32};
       }},
      {"name", [](CandidateEntry& e) { e.candidate.original_name = "other.jpg"; }},
      {"path", [](CandidateEntry& e) { e.candidate.original_path = "\\dir\\img1.jpg"; }},
      {"size", [](CandidateEntry& e) { e.candidate.logical_size = 101; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState app = session_with_rows();
    auto guard = lock_app(*app);
    CandidateEntry fresh = photo_entry(1);
    fresh.row.detail = "re-read";
    c.change(fresh);
    refresh_candidate(*app, 0, fresh);
    // The detail stays empty and the revision stays 0, so the refusal left neither a changed row
    // nor a logged one.
    EXPECT_EQ((*app->store)[0].row.detail, "");
    EXPECT_EQ(app->state.candidate_revision, 0u);
  }
  AppState app = session_with_rows();
  auto guard = lock_app(*app);
  // The second pointer raises the use count to 2, which is what the refresh tests; the row itself
  // is the same file and would otherwise be accepted.
  auto listing = app->store;  // a listing holds the store
  CandidateEntry fresh = photo_entry(1);
  fresh.row.detail = "re-read";
  refresh_candidate(*app, 0, fresh);
  EXPECT_EQ((*app->store)[0].row.detail, "");
  EXPECT_EQ(app->state.candidate_revision, 0u);
  // Index 7 is past the three rows, so the bounds test returns before the store is read.
  refresh_candidate(*app, 7, fresh);  // no such row
  EXPECT_EQ(app->state.candidate_revision, 0u);
}

// The four cases keep the file's identity, so the row is replaced in all of them. What differs is
// whether the old metadata is carried over, which depends on the kind and the displayed size.
TEST(CandidateRefresh, PhotoMetadataStaysWithTheSameContentUnderANewVerdict) {
  struct Case {
    const char* name;
    std::function<void(CandidateEntry&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"status", [](CandidateEntry& e) { e.row.status = "Structure valid"; }, true},
      {"detail", [](CandidateEntry& e) { e.row.detail = "validated"; }, true},
      {"kind", [](CandidateEntry& e) { e.row.kind = "Documents"; }, false},
      {"size text", [](CandidateEntry& e) { e.row.size = "unknown"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState app = session_with_rows();
    auto guard = lock_app(*app);
    // The metadata goes in through the normal call, and the fresh entry built below has none. It
    // can therefore be present after the refresh only if it was copied from the stored row.
    ensure_photo_metadata(*app, photo_entry(1).row.id, camera("X100"));
    ASSERT_NE((*app->store)[0].row.photo, nullptr);
    CandidateEntry fresh = photo_entry(1);
    c.change(fresh);
    refresh_candidate(*app, 0, fresh);
    ASSERT_EQ((*app->store)[0].row.status, fresh.row.status);  // the row was replaced
    // The size case changes the displayed text while the logical size stays 100, so it passes as
    // the same file yet counts as other content.
    if (c.kept) {
      ASSERT_NE((*app->store)[0].row.photo, nullptr);
      EXPECT_EQ((*app->store)[0].row.photo->model, "X100");
    } else {
      EXPECT_EQ((*app->store)[0].row.photo, nullptr);
    }
  }
}

// Goes through the reasons for ignoring metadata one by one. The revision shows that an ignored
// call is not logged as a change: it stays 0 for the document and the unknown id, rises to 1 for
// the photo, and stays 1 for the repeated call.
TEST(CandidateRefresh, PhotoMetadataOnlyOnPhotosWithoutIt) {
  AppState app = session_with_rows();
  auto guard = lock_app(*app);
  ensure_photo_metadata(*app, photo_entry(3).row.id, camera("X100"));  // a document
  ensure_photo_metadata(*app, "unknown", camera("X100"));
  EXPECT_EQ(app->state.candidate_revision, 0u);
  ensure_photo_metadata(*app, photo_entry(1).row.id, camera("X100"));
  ASSERT_NE((*app->store)[0].row.photo, nullptr);
  EXPECT_EQ((*app->store)[0].row.photo->model, "X100");
  EXPECT_EQ(app->state.candidate_revision, 1u);
  // Already has metadata: unchanged.
  ensure_photo_metadata(*app, photo_entry(1).row.id, camera("Z9"));
  EXPECT_EQ((*app->store)[0].row.photo->model, "X100");
  EXPECT_EQ(app->state.candidate_revision, 1u);
  // A disconnected session takes none.
  app->source_identity_unavailable = true;
  // Row 2 is a photo without metadata, so nothing but the identity flag can turn this call away.
  ensure_photo_metadata(*app, photo_entry(2).row.id, camera("Z9"));
  EXPECT_EQ((*app->store)[1].row.photo, nullptr);
}

// Two different photos are offered while the store is shared. The second takes the single pending
// slot from the first, and neither reaches its row.
TEST(CandidateRefresh, SharedStoreKeepsOnlyTheLastPhotoUpdatePending) {
  AppState app = session_with_rows();
  auto guard = lock_app(*app);
  auto listing = app->store;
  ensure_photo_metadata(*app, photo_entry(1).row.id, camera("first"));
  ensure_photo_metadata(*app, photo_entry(2).row.id, camera("second"));
  ASSERT_TRUE(app->pending_photo_update);
  EXPECT_EQ(app->pending_photo_update->candidate_id, photo_entry(2).row.id);
  EXPECT_EQ(app->pending_photo_update->photo.model, "second");
  EXPECT_EQ((*app->store)[0].row.photo, nullptr);
  // Keeping an update pending is not a change of the rows, so the revision does not move.
  EXPECT_EQ(app->state.candidate_revision, 0u);
}

TEST(CandidateRefresh, SelectionOnTheCurrentStampMovesWithThePhotoRevision) {
  for (const bool current : {true, false}) {
    SCOPED_TRACE(current ? "current stamp" : "older stamp");
    AppState app = session_with_rows();
    auto guard = lock_app(*app);
    app->state.candidate_revision = 4;
    // The stamp holds session, revision and row count. With the revision at 4, {3, 4, 3} is
    // current and {3, 3, 3} is one change behind.
    const kld::store::QueryStamp made{3, current ? 4u : 3u, 3};
    auto selection = kld::store::new_selection_bitmap(made, 7);
    ASSERT_TRUE(selection);
    app->selection.selection = std::move(*selection);
    ensure_photo_metadata(*app, photo_entry(1).row.id, camera("X100"));
    EXPECT_EQ(app->state.candidate_revision, 5u);
    const auto& kept = *app->selection.selection;
    // The current selection follows to revision 5. The older one keeps its stamp, because moving
    // it would hide the change it had already missed.
    EXPECT_EQ(kept.stamp(), (current ? kld::store::QueryStamp{3, 5, 3} : made));
    // The version given at creation stays 7, so moving the stamp does not count as a new version
    // of the selection.
    EXPECT_EQ(kept.version(), 7u);
    // A refresh afterwards leaves the stamp where it was.
    const kld::store::QueryStamp after_photo = kept.stamp();
    CandidateEntry fresh = photo_entry(2);
    fresh.row.detail = "re-read";
    refresh_candidate(*app, 1, fresh);
    EXPECT_EQ(app->state.candidate_revision, 6u);
    // The refresh raises the revision to 6 without moving the stamp, so even a selection that was
    // current is now behind. A replaced row can differ in more than its photo metadata.
    EXPECT_EQ(app->selection.selection->stamp(), after_photo);
  }
}

// Most cases set one condition on a fresh state; the combined ones show which rule wins. An
// admitted read is also checked for whose control it received.
TEST(PreviewAdmission, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(AppStateInner&)> setup;
    std::string refusal;  // empty: admitted
    bool scans_control = false;
  };
  const auto running = [](const char* phase) {
    // The phase pointer is captured by value and points to a string literal, so it stays valid
    // after the outer lambda returns.
    return [phase](AppStateInner& a) {
      a.scan_control = engine::ScanControl::create();
      a.state.state = "scanning";
      a.state.phase = phase;
    };
  };
  const std::vector<Case> cases = {
      {"idle", [](AppStateInner&) {}, ""},
      {"disconnected beats busy",
       [](AppStateInner& a) {
         // Both conditions would refuse, with different texts, so the answer shows that identity
         // is tested before the busy flag.
         a.source_identity_unavailable = true;
         a.state.cache_busy = true;
       },
       PREVIEW_IDENTITY_REFUSAL},
      {"recovering", [](AppStateInner& a) { a.candidate_work = true; }, PREVIEW_UNAVAILABLE},
      {"cache busy", [](AppStateInner& a) { a.state.cache_busy = true; }, PREVIEW_UNAVAILABLE},
      {"cancelling", [](AppStateInner& a) { a.state.state = "cancelling"; }, PREVIEW_UNAVAILABLE},
      {"opening", running("opening"), PREVIEW_WAITS},
      {"search", running("search"), "", true},
      {"metadata", running("metadata"), "", true},
      {"validate", running("validate"), "", true},
      {"targeted operation",
       [&](AppStateInner& a) {
         // The search phase alone would be admitted, so the refusal here comes from the operation
         // text.
         running("search")(a);
         a.state.operation = "targeted";
       },
       PREVIEW_WAITS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState app = app_state_new();
    auto guard = lock_app(*app);
    c.setup(*app);
    auto admitted = check_preview_allowed(*app);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(admitted) << admitted.error();
    if (c.scans_control) {
      // Compares pointers: the read must receive the scan's own control and not a copy or a new
      // one.
      EXPECT_EQ(*admitted, app->scan_control);
    } else {
      // With no scan the control is a new one, already running and with nothing counted as read.
      EXPECT_NE(*admitted, nullptr);
      EXPECT_EQ((*admitted)->state(), engine::RunState::Running);
      EXPECT_EQ((*admitted)->bytes_read(), 0u);
    }
  }
}

// Takes the whole road with one application saving and another reopening, so nothing but the file
// passes between them and the restored rows must come from it.
TEST(SessionReopen, AJournalSessionOfSchema8ReopensWithItsContent) {
  const std::string image = engine::testing::fixture_path("usn", "usn.img");
  const engine::testing::SavedScan scanned = engine::testing::save_quick_scan(
      image, system_scan_environment(kld::platform::system_disk_topology()), true);
  ASSERT_FALSE(scanned.rows.empty());
  const kld::platform::testing::ScratchDir folder;

  // The finished scan as the scan thread leaves it, saved.
  AppState saving = app_state_new();
  {
    // The lock is held for this block alone and is released before the save call, which is given
    // the application and not a guard.
    auto guard = lock_app(*saving);
    engine::ScanState& s = saving->state;
    s.session = 1;
    s.state = "completed";
    s.phase = "finished";
    s.mode = "quick";
    s.usn_journal = true;
    s.source = register_disk_image_source(*saving, scanned.spec);
    // Rows are copied one at a time before the move, because the originals are compared with the
    // reopened ones at the end.
    for (kld::store::CandidateEntry row : scanned.rows)
      saving->store->append_candidate(std::move(row));
    s.found = s.available = saving->store->size();
    s.cache_busy = true;
  }
  auto saved = save_session_cache(saving, folder.path(), testing::free_folder_save_services());
  ASSERT_TRUE(saved) << saved.error();
  // The ending of the message shows which format was written. Without this test, a save in another
  // format would lead the reopen below down a different branch.
  ASSERT_TRUE(saved->ends_with(
      "USN verified-reconnect format (live source and journal revalidation required)"))
      << *saved;
  std::string path;
  {
    auto guard = lock_app(*saving);
    ASSERT_TRUE(saving->session_file);
    path = *saving->session_file;
  }

  // Reopened by another application: the rescan proves every row.
  AppState reopening = app_state_new();
  // The guard lives inside the lambda, so the lock is free again when the opener runs; the opener
  // takes the lock itself.
  auto ticket = [&] {
    auto guard = lock_app(*reopening);
    return begin_source_operation(reopening, *reopening);
  }();
  ASSERT_TRUE(ticket) << ticket.error();
  // No reservation is passed in, so the verification starts with a null one.
  auto opened = open_source_session(reopening, OpenSessionRequest{path, std::nullopt}, *ticket,
                                    system_reopen_services());
  ASSERT_TRUE(opened) << opened.error();
  auto guard = lock_app(*reopening);
  EXPECT_EQ(reopening->state.cache_state, engine::CacheState::Restored);
  EXPECT_EQ(reopening->state.cache_status, "USN source and journal evidence reverified");
  EXPECT_FALSE(reopening->source_identity_unavailable);
  // A null live list together with a full store means that the rows came through verification. A
  // disconnected source would have left them in the live list.
  EXPECT_EQ(reopening->live_rows, nullptr);
  ASSERT_EQ(reopening->store->size(), scanned.rows.size());
  // Compares position by position, so the rows must come back in their original order as well as
  // with the same ids and objects. The provider must also be set, which the cached ids alone would
  // not show.
  for (std::size_t n = 0; n < scanned.rows.size(); ++n) {
    const auto& row = (*reopening->store)[n];
    EXPECT_EQ(row.row.id, scanned.rows[n].row.id) << n;
    EXPECT_EQ(row.candidate.filesystem_object, scanned.rows[n].candidate.filesystem_object) << n;
    EXPECT_NE(row.provider, nullptr) << n;
  }
}

}  // namespace
}  // namespace kld::app
