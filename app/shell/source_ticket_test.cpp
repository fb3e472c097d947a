#include "app/shell/source_ticket.h"

#include <gtest/gtest.h>

#include <optional>

namespace kld::app {
namespace {

// Claims under the lock; the ticket leaves the lock's scope with the caller.
std::expected<OperationTicket, std::string> claim(const AppState& app) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  return begin_source_operation(app, *app);
}

std::expected<void, std::string> finish(const AppState& app, const OperationTicket& ticket) {
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  return finish_source_operation(ticket, *app);
}

TEST(SourceOperation, AClaimStopsPendingWorkAndMarksTheCacheBusy) {
  AppState app = app_state_new();
  const CancelFlag pending = new_cancel_flag();
  const CancelFlag running = new_cancel_flag();
  const CancelFlag reconstruction = new_cancel_flag();
  const CancelFlag stored_invalidated = new_cancel_flag();
  app->pending_scan_job = FlaggedJob{pending};
  app->running_job = FlaggedJob{running};
  app->reconstruction_run = ReconstructionRun{"r", "c", 0, 0, reconstruction, 1};
  app->stored_reconstruction = StoredReconstruction{"r09-0-1", "c", 0, 0, nullptr, stored_invalidated, {}};
  app->cached_source_reader = CachedSourceReader{std::make_shared<int>(1), {}};
  app->partition_report = StoredPartitionReport{2, 0, {}, {}};
  auto ticket = claim(app);
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_TRUE(*pending);
  EXPECT_FALSE(app->pending_scan_job);
  EXPECT_TRUE(*running);
  EXPECT_TRUE(app->running_job);  // the job stays, cancelled
  EXPECT_TRUE(*reconstruction);
  EXPECT_TRUE(*stored_invalidated);
  EXPECT_FALSE(app->stored_reconstruction);
  EXPECT_FALSE(app->cached_source_reader);
  EXPECT_FALSE(app->partition_report);
  EXPECT_TRUE(app->state.cache_busy);
  EXPECT_EQ(app->source_operation, ticket->control());

  // A second claim meets the busy cache first; a bare slot answers its own text.
  auto second = claim(app);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Wait for the current operation to finish");
  {
    auto guard = lock_app(*app);
    app->state.cache_busy = false;
    auto third = begin_source_operation(app, *app);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "Source verification is already running");
    app->state.cache_busy = true;
  }
  ASSERT_TRUE(finish(app, *ticket));
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->state.cache_busy);
}

TEST(SourceOperation, ADroppedTicketFreesTheSlot) {
  AppState app = app_state_new();
  {
    auto ticket = claim(app);
    ASSERT_TRUE(ticket);
    // The operation fails before it finishes: the ticket just goes.
  }
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->state.cache_busy);
  auto next = claim(app);
  EXPECT_TRUE(next);
}

TEST(SourceOperation, ACancelledOperationIsRefusedAndItsDropFreesTheSlot) {
  AppState app = app_state_new();
  {
    auto ticket = claim(app);
    ASSERT_TRUE(ticket);
    ticket->control()->request_stop();
    auto done = finish(app, *ticket);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Source verification cancelled");
    EXPECT_TRUE(app->source_operation);  // a refusal leaves the claim to the drop
  }
  EXPECT_FALSE(app->source_operation);
  EXPECT_TRUE(claim(app));
}

TEST(SourceOperation, AnOvertakenTicketSparesTheNewClaim) {
  AppState app = app_state_new();
  std::optional<OperationTicket> keep;  // the new operation's ticket
  std::optional<OperationTicket> old;
  {
    auto ticket = claim(app);
    ASSERT_TRUE(ticket);
    old.emplace(std::move(*ticket));
  }
  engine::ScanControlPtr newer;
  {
    // A new session takes over: its start clears the slot and claims anew.
    auto guard = lock_app(*app);
    app->state.session += 1;
    app->source_operation.reset();
    app->state.cache_busy = false;
    auto ticket = begin_source_operation(app, *app);
    ASSERT_TRUE(ticket);
    newer = ticket->control();
    keep.emplace(std::move(*ticket));
  }
  auto done = finish(app, *old);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Scan session changed");
  {
    auto guard = lock_app(*app);
    app->state.session -= 1;  // same session, other control
    auto changed = finish_source_operation(*old, *app);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Source operation changed");
    app->state.session += 1;
  }
  old.reset();
  EXPECT_EQ(app->source_operation, newer);
  EXPECT_TRUE(app->state.cache_busy);
}

TEST(SourceOperation, ADroppedTicketOnAPoisonedRecordChangesNothing) {
  AppState app = app_state_new();
  std::optional<OperationTicket> ticket;
  {
    auto t = claim(app);
    ASSERT_TRUE(t);
    ticket.emplace(std::move(*t));
  }
  std::thread([&] {
    try {
      auto guard = app->mutex.lock();
      throw 1;
    } catch (int) {
    }
  }).join();
  ticket.reset();
  EXPECT_TRUE(app->source_operation);
  EXPECT_TRUE(app->state.cache_busy);
}

TEST(SourceOperation, SnapshotsCountTheLiveRowsFirstAndRefuseUnsettledSessions) {
  AppState app = app_state_new();
  app->state.session = 4;
  app->state.candidate_revision = 9;
  auto plain = session_snapshot(*app, 4);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (SessionSnapshot{4, 9, 0}));
  EXPECT_EQ(session_snapshot(*app, 3).error(), "Scan session changed");
  app->live_candidate_count = 7;
  EXPECT_EQ(session_snapshot(*app, 4)->count, 7u);
  app->live_candidate_count = 0;

  // Previews in flight do not unsettle a session; the others do.
  app->candidate_reads = 2;
  EXPECT_TRUE(settled_session_snapshot(*app, 4));
  struct Case {
    const char* what;
    void (*mark)(AppStateInner&);
  };
  const Case unsettled[] = {
      {"scan", [](AppStateInner& a) { a.scan_control = engine::ScanControl::create(); }},
      {"batch", [](AppStateInner& a) { a.candidate_work = true; }},
      {"cache", [](AppStateInner& a) { a.state.cache_busy = true; }},
      {"source operation",
       [](AppStateInner& a) { a.source_operation = engine::ScanControl::create(); }},
  };
  for (const auto& c : unsettled) {
    AppState other = app_state_new();
    c.mark(*other);
    auto s = settled_session_snapshot(*other, 0);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), "Candidate queries require a settled session") << c.what;
  }
}

TEST(SourceOperation, APagedSelectionStampMustMatchTheSettledSnapshot) {
  AppState app = app_state_new();
  app->state.session = 2;
  app->state.candidate_revision = 5;
  struct Case {
    kld::store::QueryStamp stamp;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{2, 5, 0}, nullptr},
      {{2, 4, 0}, "Stale paged selection"},
      {{2, 5, 1}, "Stale paged selection"},
      {{1, 5, 0}, "Scan session changed"},
  };
  for (const auto& c : cases) {
    auto r = check_paged_selection_stamp(*app, c.stamp);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  app->source_identity_unavailable = true;
  EXPECT_EQ(check_paged_selection_stamp(*app, {2, 5, 0}).error(), "Source identity unavailable");
}

TEST(SourceOperation, ReleasingTheSessionStopsItsWorkAndEmptiesItsCaches) {
  AppState app = app_state_new();
  const CancelFlag pending = new_cancel_flag();
  const CancelFlag running = new_cancel_flag();
  const CancelFlag thumbnail = new_cancel_flag();
  const CancelFlag preview = new_cancel_flag();
  const CancelFlag stored_invalidated = new_cancel_flag();
  app->opened_source = std::make_shared<int>(1);
  app->ext_review = ExtReview{"s", "r", std::make_shared<int>(2)};
  app->pending_scan_job = FlaggedJob{pending};
  app->running_job = FlaggedJob{running};
  app->thumbnail_request = RequestSlot{"t1", thumbnail};
  app->preview_request = RequestSlot{"p1", preview};
  app->stored_reconstruction = StoredReconstruction{"r09-0-1", "c", 0, 0, nullptr, stored_invalidated, {}};
  app->scan_read_evidence = engine::ScanReadEvidenceSlot{};
  app->thumbnail_cache.store("a", 160, std::make_shared<engine::CandidatePreview>(), 64);
  app->last_thumbnail_end = std::chrono::steady_clock::now();
  release_session_work(*app);
  EXPECT_FALSE(app->opened_source);
  EXPECT_FALSE(app->ext_review);
  EXPECT_TRUE(*pending);
  EXPECT_FALSE(app->pending_scan_job);
  EXPECT_TRUE(*running);
  EXPECT_TRUE(*thumbnail);
  EXPECT_FALSE(app->thumbnail_request);
  EXPECT_FALSE(*preview);  // the preview keeps running until cancelled
  EXPECT_TRUE(app->preview_request);
  EXPECT_TRUE(*stored_invalidated);
  EXPECT_FALSE(app->stored_reconstruction);
  EXPECT_FALSE(app->scan_read_evidence);
  EXPECT_EQ(app->thumbnail_cache.size(), 0u);
  EXPECT_EQ(app->thumbnail_cache.charge(), 0u);
  EXPECT_FALSE(app->last_thumbnail_end);

  auto control = new_scan_control();
  EXPECT_EQ(control->state(), engine::RunState::Running);
  EXPECT_FALSE(control->stop_flag());
  EXPECT_EQ(control->bytes_read() + control->read_requests() + control->read_failures(), 0u);
  EXPECT_NE(control, new_scan_control());
}

}  // namespace
}  // namespace kld::app
