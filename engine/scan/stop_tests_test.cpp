/*
 * Checks when the stop hooks tell a running scan to give up, by driving them with a scan control,
 * a budget of bytes and reads, and a deadline. Both the free functions and the hook objects are
 * asked, with and without an interactive scope. The scope is state held outside the tests:
 * beginning one replaces the last, and the hooks see the change at their next call. The fixture
 * therefore ends the scope after each test.
 */
#include "engine/scan/stop_tests.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/sources/interactive_scope.h"

namespace kld::engine {
namespace {

using namespace std::chrono_literals;

// A negative duration gives a deadline that has already passed, so the expired cases need no
// sleep.
SteadyTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

class InteractiveScopeStops : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so an open scope does not leak into the next
  // test.
  void TearDown() override { end_interactive_scope(); }
};

TEST_F(InteractiveScopeStops, CarvingKeepsAReserveOfReadsAndBytes) {
  const zephrin::block::CancelHook* none = nullptr;
  // Without a scope only the inner test and the deadline count.
  EXPECT_FALSE(carve_stop_with_reserve(none, in(10s)));
  EXPECT_TRUE(carve_stop_with_reserve(none, in(-1ms)));
  zephrin::block::FlagCancelHook inner;
  inner.cancel();
  EXPECT_TRUE(carve_stop_with_reserve(&inner, in(10s)));

  begin_interactive_scope(ScanControl::create(), LaneBudget{3 << 20, 9, 20s});
  CarveStopWithReserve hook(nullptr, in(10s));
  ASSERT_TRUE(charge_interactive_read(1 << 20));  // 2 MiB and 8 reads left
  EXPECT_FALSE(hook.cancel_requested());
  // It is the reads that trip the hook here: 7 are left, under a reserve of 8. The next scope
  // shows that exactly 1 MiB left is still enough.
  ASSERT_TRUE(charge_interactive_read(1 << 20));  // 1 MiB and 7 reads left
  EXPECT_TRUE(hook.cancel_requested());

  // With 100 reads the read reserve plays no part, so one byte decides: 1 MiB left goes on, 1 MiB
  // less one byte stops.
  begin_interactive_scope(ScanControl::create(), LaneBudget{(1 << 20) + 1, 100, 20s});
  EXPECT_FALSE(hook.cancel_requested());
  ASSERT_TRUE(charge_interactive_read(1));  // exactly 1 MiB left
  EXPECT_FALSE(hook.cancel_requested());
  ASSERT_TRUE(charge_interactive_read(1));
  EXPECT_TRUE(hook.cancel_requested());

  begin_interactive_scope(ScanControl::create(), LaneBudget{100 << 20, 100, 20s});
  EXPECT_FALSE(charge_interactive_read(200 << 20));  // refused: exhausted
  EXPECT_TRUE(hook.cancel_requested());
}

TEST_F(InteractiveScopeStops, BudgetExhaustedOnlyInsideAScope) {
  InteractiveBudgetStop hook;
  EXPECT_FALSE(interactive_budget_exhausted());
  EXPECT_FALSE(hook.cancel_requested());
  auto c = ScanControl::create();
  begin_interactive_scope(c, LaneBudget{10, 10, 20s});
  EXPECT_FALSE(interactive_budget_exhausted());
  EXPECT_FALSE(charge_interactive_read(11));
  EXPECT_TRUE(interactive_budget_exhausted());
  // A new scope on the same control clears the exhausted state, so the stop that follows can come
  // only from the control.
  begin_interactive_scope(c, LaneBudget{10, 10, 20s});
  EXPECT_FALSE(hook.cancel_requested());
  c->request_stop();
  EXPECT_TRUE(hook.cancel_requested());
}

TEST_F(InteractiveScopeStops, DeadlineOrEndedScope) {
  EXPECT_FALSE(deadline_or_scope_stop(in(10s)));
  EXPECT_TRUE(DeadlineOrScopeStop(in(-1ms)).cancel_requested());
  auto c = ScanControl::create();
  begin_interactive_scope(c, FOREGROUND_LANE_BUDGET);
  EXPECT_FALSE(deadline_or_scope_stop(in(10s)));
  c->request_stop();
  EXPECT_TRUE(deadline_or_scope_stop(in(10s)));
}

TEST_F(InteractiveScopeStops, DeepScanWaitsOnPauseOutsideAScope) {
  auto c = ScanControl::create();
  DeepScanStop hook(*c);
  EXPECT_FALSE(hook.cancel_requested());
  c->pause();
  // The launch policy must be async: a deferred task would report deferred instead of timeout and
  // would not run until get().
  auto asked = std::async(std::launch::async, [&] { return hook.cancel_requested(); });
  EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout);
  // The resume has to come before get(), which would otherwise wait on the paused hook.
  c->resume();
  EXPECT_FALSE(asked.get());
  // In a live scope a pause does not hold it.
  c->pause();
  begin_interactive_scope(c, FOREGROUND_LANE_BUDGET);
  EXPECT_FALSE(deep_scan_should_stop(*c));
  // The control is still paused, yet after the scope ends the hook returns true at once, since a
  // requested stop also ends the wait.
  c->request_stop();
  EXPECT_TRUE(deep_scan_should_stop(*c));
  end_interactive_scope();
  EXPECT_TRUE(hook.cancel_requested());
  // The verification form through the library's interface.
  auto verdict = static_cast<const zephrin::block::CancelHook&>(hook).check_verification_cancel();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "Source verification cancelled");
}

}  // namespace
}  // namespace kld::engine
