// The scan control bodies on a record with a control standing in for a
// running scan, under a chosen clock; and the candidate pages and updates
// over a store of plain rows.
#include "app/command/scan_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "engine/records/live_scan_state.h"
#include "engine/store/store_test_support.h"

namespace kld::app {
namespace {

using namespace std::chrono_literals;
using engine::RunState;
using engine::ScanControl;

const SteadyTime T0 = std::chrono::steady_clock::time_point{} + 1000s;

// A holder that fails while holding the lock poisons it for good.
void poison(const AppState& app) {
  try {
    auto guard = app->mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A record whose scan "runs": a control in both slots, started at T0.
AppState running_scan() {
  AppState app = app_state_new();
  app->scan_control = ScanControl::create();
  app->scan_progress_control = app->scan_control;
  app->scan_started = T0;
  app->state.session = 7;
  app->state.state = "scanning";
  return app;
}

TEST(ScanControlCmd, PauseAndResumeFollowTheControlState) {
  AppState app = running_scan();
  EXPECT_EQ(resume_scan_body(*app), std::unexpected(std::string(NO_PAUSED_SCAN)));
  ASSERT_TRUE(pause_scan_body(*app));
  EXPECT_EQ(app->state.state, "paused");
  EXPECT_EQ(app->scan_control->state(), RunState::Paused);
  EXPECT_EQ(pause_scan_body(*app), std::unexpected(std::string(NO_RUNNING_SCAN)));
  ASSERT_TRUE(resume_scan_body(*app));
  EXPECT_EQ(app->state.state, "scanning");
  EXPECT_EQ(app->scan_control->state(), RunState::Running);

  // A finished control (proceed) and no control at all refuse both.
  app->scan_control->finish();
  EXPECT_EQ(pause_scan_body(*app), std::unexpected(std::string(NO_RUNNING_SCAN)));
  EXPECT_EQ(resume_scan_body(*app), std::unexpected(std::string(NO_PAUSED_SCAN)));
  app->scan_control.reset();
  EXPECT_EQ(pause_scan_body(*app), std::unexpected(std::string(NO_RUNNING_SCAN)));
  EXPECT_EQ(resume_scan_body(*app), std::unexpected(std::string(NO_PAUSED_SCAN)));
  EXPECT_EQ(app->state.state, "scanning");
}

TEST(ScanControlCmd, CancelStopsTheScanOnceAndTheSourceOperation) {
  // Nothing runs: null and nothing changes.
  AppState idle = app_state_new();
  const engine::ScanState before = idle->state;
  ASSERT_TRUE(cancel_scan_body(*idle, T0));
  EXPECT_EQ(idle->state, before);
  EXPECT_FALSE(idle->stop_requested);

  // A source verification alone is stopped.
  idle->source_operation = ScanControl::create();
  ASSERT_TRUE(cancel_scan_body(*idle, T0));
  EXPECT_EQ(idle->source_operation->state(), RunState::Cancelled);
  EXPECT_EQ(idle->state, before);

  // A paused scan: cancelled, the requests' flags raised, the time frozen.
  AppState app = running_scan();
  app->preview_request = RequestSlot{"p", new_cancel_flag()};
  app->thumbnail_request = RequestSlot{"t", new_cancel_flag()};
  ASSERT_TRUE(pause_scan_body(*app));
  app->state.speed = 123.0;
  ASSERT_TRUE(cancel_scan_body(*app, T0 + 12500ms));
  EXPECT_EQ(app->scan_control->state(), RunState::Cancelled);
  EXPECT_TRUE(app->scan_control->stop_requested());
  EXPECT_EQ(app->state.state, "cancelling");
  EXPECT_EQ(app->state.elapsed, 12u);
  EXPECT_EQ(app->state.speed, 0.0);
  EXPECT_EQ(app->state.message, STOP_REQUESTED_TEXT);
  EXPECT_EQ(app->stop_requested, T0 + 12500ms);
  EXPECT_TRUE(app->preview_request->stop->load());
  EXPECT_TRUE(app->thumbnail_request->stop->load());

  // A second cancel keeps the first instant, time and message.
  app->state.message = "changed by the worker";
  ASSERT_TRUE(cancel_scan_body(*app, T0 + 40s));
  EXPECT_EQ(app->stop_requested, T0 + 12500ms);
  EXPECT_EQ(app->state.elapsed, 12u);
  EXPECT_EQ(app->state.message, "changed by the worker");

  // Proceed stays proceed, the stop is still marked.
  AppState finished = running_scan();
  finished->scan_control->finish();
  ASSERT_TRUE(cancel_scan_body(*finished, T0));
  EXPECT_EQ(finished->scan_control->state(), RunState::Proceed);
  EXPECT_TRUE(finished->scan_control->stop_requested());
  EXPECT_EQ(finished->state.state, "cancelling");
}

TEST(ScanControlCmd, PollMeasuresRateSpeedAndTimeAtTheInjectedClock) {
  AppState app = running_scan();
  auto& control = *app->scan_progress_control;
  control.count_read_started();
  control.count_read_succeeded(1000);
  auto s = scan_state_body(*app, T0 + 10s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elapsed, 10u);
  EXPECT_EQ(s->bytes_read, "1000");
  EXPECT_EQ(s->read_requests, 1u);
  EXPECT_DOUBLE_EQ(s->speed, 100.0);
  EXPECT_EQ(s->read_rate, 0.0);  // the first poll only samples

  struct Case {
    std::chrono::milliseconds at;  // since the start
    std::uint64_t more;            // bytes read since the last poll
    double rate;                   // expected read_rate
  };
  // Less than 200 ms after the sample keeps the rate; 200 ms or more
  // measures a new one from the sample.
  const Case cases[] = {
      {10100ms, 500, 0.0}, {10200ms, 500, 5000.0}, {10350ms, 4000, 5000.0}, {10450ms, 0, 16000.0}};
  std::uint64_t total = 1000;
  for (const Case& c : cases) {
    total += c.more;
    control.count_read_succeeded(c.more);
    s = scan_state_body(*app, T0 + c.at);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->read_rate, c.rate) << c.at.count();
    EXPECT_EQ(app->state.read_rate, s->read_rate);
  }

  // Without a recorded start: no time has passed, the average is per second.
  app->scan_started.reset();
  s = scan_state_body(*app, T0 + 30s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elapsed, 0u);
  EXPECT_DOUBLE_EQ(s->speed, static_cast<double>(total));
  app->scan_started = T0;

  // The early moments of a scan divide by at least 0.1 s.
  s = scan_state_body(*app, T0 + 10ms);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->speed, static_cast<double>(total) / 0.1);
}

TEST(ScanControlCmd, PollWhileCancellingFreezesTimeAndWaitsInItsText) {
  AppState app = running_scan();
  app->scan_progress_control->count_read_succeeded(4096);
  ASSERT_TRUE(cancel_scan_body(*app, T0 + 3s));
  auto s = scan_state_body(*app, T0 + 7s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "cancelling");
  EXPECT_EQ(s->elapsed, 3u);
  EXPECT_EQ(s->speed, 0.0);
  EXPECT_EQ(s->read_rate, 0.0);
  EXPECT_EQ(s->message, STOP_REQUESTED_TEXT);  // 4 s after the stop
  s = scan_state_body(*app, T0 + 8s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message, engine::CANCEL_WAIT_TEXT);
  EXPECT_EQ(app->state.message, STOP_REQUESTED_TEXT);  // the live state keeps its own
}

TEST(ScanControlCmd, PollWithoutAScanAnswersTheStoredStateAndTheFlags) {
  AppState app = app_state_new();
  app->state.state = "completed";
  app->state.speed = 55.0;
  app->state.read_rate = 66.0;
  app->state.elapsed = 42;
  app->state.bytes_read = "777";
  app->candidate_work = true;
  app->source_identity_unavailable = true;
  app->source_operation = ScanControl::create();
  auto s = scan_state_body(*app, T0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->speed, 0.0);
  EXPECT_EQ(s->read_rate, 0.0);
  EXPECT_EQ(s->elapsed, 42u);
  EXPECT_EQ(s->bytes_read, "777");
  EXPECT_EQ(s->state, "completed");
  EXPECT_TRUE(s->recovering);
  EXPECT_TRUE(s->source_blocked);
  EXPECT_TRUE(s->source_verifying);
}

TEST(ScanControlCmd, APoisonedLockAnswersSessionUnavailable) {
  AppState app = running_scan();
  poison(app);
  const std::unexpected<std::string> down(SESSION_UNAVAILABLE);
  EXPECT_EQ(pause_scan_body(*app), down);
  EXPECT_EQ(resume_scan_body(*app), down);
  EXPECT_EQ(cancel_scan_body(*app, T0), down);
  EXPECT_EQ(scan_state_body(*app, T0).error(), SESSION_UNAVAILABLE);
  EXPECT_EQ(app->scan_control->state(), RunState::Running);
}

// A record of session 3 over n plain rows.
AppState session_of(std::size_t n) {
  AppState app = app_state_new();
  std::vector<kld::store::CandidateRow> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(kld::store::testing::plain_row(kld::store::testing::id_text(i),
                                                  "f" + std::to_string(i) + ".txt"));
  auto store = kld::store::testing::store_over(std::move(rows));
  EXPECT_TRUE(store);
  app->store = std::make_shared<kld::store::ResultStore>(std::move(*store));
  app->state.session = 3;
  return app;
}

std::vector<std::string> names(const std::vector<kld::store::CandidateRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(CandidateListCmd, PagesAreClampedWindowsOfTheStore) {
  AppState app = session_of(10);
  struct Case {
    std::uint64_t start, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {{8, 5, {"f8.txt", "f9.txt"}},
                        {10, 5, {}},
                        {50, 5, {}},
                        {0, 0, {}},
                        {3, 2, {"f3.txt", "f4.txt"}},
                        {9, UINT64_MAX, {"f9.txt"}}};
  for (const Case& c : cases) {
    auto page = list_candidates_body(*app, 3, c.start, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(names(*page), c.want) << c.start << "+" << c.limit;
  }
  EXPECT_EQ(list_candidates_body(*app, 2, 0, 5).error(), SCAN_SESSION_CHANGED);

  AppState big = session_of(4500);
  auto page = list_candidates_body(*big, 3, 0, 100000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 4000u);
  auto live = live_candidate_page_body(*big, 3, 100, 4000);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->rows.size(), 500u);
  EXPECT_EQ(live->rows.front().name, "f100.txt");
  EXPECT_EQ(live->start, 100u);
  EXPECT_EQ(live->stamp.count, 4500u);
  live = live_candidate_page_body(*big, 3, 9999, 10);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->start, 4500u);
  EXPECT_TRUE(live->rows.empty());
}

TEST(CandidateListCmd, TheReopenedListIsPagedWhileItHoldsRows) {
  AppState app = session_of(10);
  app->state.candidate_revision = 5;
  auto live_rows = std::make_shared<kld::store::LiveRowList>();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(live_rows->append_candidate(
        kld::store::testing::plain_row(kld::store::testing::id_text(100 + i), "live.txt")));
  app->live_rows = live_rows;
  app->live_candidate_count = 3;
  auto page = list_candidates_body(*app, 3, 0, 4000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 3u);
  auto live = live_candidate_page_body(*app, 3, 1, 10);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->stamp, (kld::store::QueryStamp{3, 5, 3}));
  EXPECT_EQ(live->rows.size(), 2u);
  EXPECT_EQ(live_candidate_page_body(*app, 4, 0, 10).error(), SCAN_SESSION_CHANGED);
}

TEST(CandidateListCmd, UpdatesWalkTheLogPastTheRevision) {
  AppState app = session_of(10);
  // Row 2 changed twice (only its later entry is kept), row 4 once, and an
  // entry points past the rows.
  app->candidate_updates = {{3, 4}, {5, 2}, {6, 99}};
  app->state.candidate_revision = 6;
  auto u = candidate_updates_body(*app, 3, 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->revision, 6u);
  ASSERT_EQ(u->rows.size(), 2u);
  EXPECT_EQ(u->rows[0].first, 4u);
  EXPECT_EQ(u->rows[0].second.name, "f4.txt");
  EXPECT_EQ(u->rows[1].first, 2u);
  u = candidate_updates_body(*app, 3, 5);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->revision, 6u);  // moved past the skipped entry
  EXPECT_TRUE(u->rows.empty());
  u = candidate_updates_body(*app, 3, 6);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->revision, 6u);
  EXPECT_TRUE(u->rows.empty());
  EXPECT_EQ(candidate_updates_body(*app, 1, 0).error(), SCAN_SESSION_CHANGED);

  // More than 4000 newer entries: the answer stops at the 4000th.
  for (std::uint64_t r = 10; r < 4510; ++r) app->candidate_updates[r] = r % 10;
  u = candidate_updates_body(*app, 3, 6);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->revision, 4009u);
  EXPECT_EQ(u->rows.size(), 4000u);
}

}  // namespace
}  // namespace kld::app
