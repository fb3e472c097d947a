/*
 * Exercises the thread-local interactive scope: the tests open scopes with chosen budgets, charge
 * reads against them and then compare the state and the slot's counters. They cover the absent
 * scope, exact use of the byte and read budgets, the conditions that end a scope, the deadline,
 * replacement and separation between threads. Budgets and liveness are checked apart, because a
 * spent budget must refuse reads while the state stays Live.
 */
#include "engine/sources/interactive_scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace kld::engine {
namespace {

using namespace std::chrono_literals;

// Every test leaves its thread without a scope.
class InteractiveScopeTest : public ::testing::Test {
 protected:
  // gtest runs the tests one after another on the same thread, so a scope left open by one test
  // would be seen by the next.
  void TearDown() override { end_interactive_scope(); }
};

TEST_F(InteractiveScopeTest, WithoutAScopeNothingIsLimited) {
  EXPECT_EQ(interactive_budget_state(), InteractiveState::NoScope);
  EXPECT_TRUE(charge_interactive_read(UINT64_MAX));
  EXPECT_FALSE(interactive_deadline_passed());
  EXPECT_EQ(current_interactive_control(), nullptr);
  EXPECT_FALSE(interactive_scope_slot().has_value());
}

TEST_F(InteractiveScopeTest, ExactlyTheRemainingBytesPass) {
  auto c = ScanControl::create();
  begin_interactive_scope(c, LaneBudget{100, 2048, 20s});
  EXPECT_EQ(current_interactive_control(), c);
  EXPECT_TRUE(charge_interactive_read(60));
  EXPECT_TRUE(charge_interactive_read(40));
  EXPECT_EQ(interactive_scope_slot()->bytes_left, 0u);
  EXPECT_FALSE(interactive_scope_slot()->budget_exhausted);
  // The budget is now 100 - 60 - 40 = 0, so even one byte is refused. Taking the last byte did not
  // set the flag; only the refusal does.
  EXPECT_FALSE(charge_interactive_read(1));
  EXPECT_TRUE(interactive_scope_slot()->budget_exhausted);
  // A spent budget refuses reads; it does not end the scope.
  EXPECT_EQ(interactive_budget_state(), InteractiveState::Live);
  // Two charges passed, 2048 - 2 = 2046: the refused one takes no read.
  EXPECT_EQ(interactive_scope_slot()->reads_left, 2046u);
}

TEST_F(InteractiveScopeTest, ReadCountIsABudgetToo) {
  begin_interactive_scope(ScanControl::create(), LaneBudget{1 << 20, 2, 20s});
  // A charge of zero bytes still costs a read, so the third charge below fails on the count with
  // nearly all of the 1 MiB left.
  EXPECT_TRUE(charge_interactive_read(0));
  EXPECT_TRUE(charge_interactive_read(10));
  EXPECT_FALSE(charge_interactive_read(0));
  EXPECT_TRUE(interactive_scope_slot()->budget_exhausted);
  EXPECT_EQ(interactive_scope_slot()->bytes_left, (1u << 20) - 10);
}

TEST_F(InteractiveScopeTest, LivenessTable) {
  struct Case {
    const char* name;
    bool live;
    void (*setup)(ScanControl&, std::atomic<bool>&);
  };
  // Each setup runs after the scope is open, so the rows show that later changes to the control
  // and the token count.
  const Case cases[] = {
      {"running", true, [](ScanControl&, std::atomic<bool>&) {}},
      {"paused", true, [](ScanControl& c, std::atomic<bool>&) { c.pause(); }},
      {"cancelled", false, [](ScanControl& c, std::atomic<bool>&) { c.request_stop(); }},
      {"stop flag", false,
       [](ScanControl& c, std::atomic<bool>&) {
         for (int i = 0; i < 16; ++i) c.count_read_failed();
       }},
      {"proceed with stop flag", true,
       [](ScanControl& c, std::atomic<bool>&) {
         for (int i = 0; i < 16; ++i) c.count_read_failed();
         // After finish the stop flag no longer ends the scope; an explicit stop request still
         // does, as the next row shows.
         c.finish();
       }},
      {"proceed, stop requested", false,
       [](ScanControl& c, std::atomic<bool>&) {
         c.finish();
         c.request_stop();
       }},
      {"token set", false, [](ScanControl&, std::atomic<bool>& t) { t.store(true); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = ScanControl::create();
    auto token = std::make_shared<std::atomic<bool>>(false);
    begin_interactive_scope(c, FOREGROUND_LANE_BUDGET, token);
    k.setup(*c, *token);
    EXPECT_EQ(interactive_budget_state(),
              k.live ? InteractiveState::Live : InteractiveState::Ended);
    EXPECT_EQ(charge_interactive_read(1), k.live);
    // A charge in an ended scope marks the budget exhausted even though bytes and reads are left.
    EXPECT_EQ(interactive_scope_slot()->budget_exhausted, !k.live);
    // The 20 s limit is far off, so an Ended state in this table comes from the control or the
    // token.
    EXPECT_FALSE(interactive_deadline_passed());
    end_interactive_scope();
  }
}

TEST_F(InteractiveScopeTest, DeadlineEndsTheScope) {
  auto c = ScanControl::create();
  begin_interactive_scope(c, LaneBudget{100, 10, 30ms});
  EXPECT_EQ(interactive_budget_state(), InteractiveState::Live);
  EXPECT_FALSE(interactive_deadline_passed());
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(interactive_deadline_passed());
  EXPECT_EQ(interactive_budget_state(), InteractiveState::Ended);
  EXPECT_FALSE(charge_interactive_read(1));
  // A limit past the clock's end never passes.
  begin_interactive_scope(c, LaneBudget{100, 10, std::chrono::nanoseconds::max()});
  // The start time plus nanoseconds::max() does not fit the clock, so a deadline that wrapped into
  // the past would show up here as Ended.
  EXPECT_EQ(interactive_budget_state(), InteractiveState::Live);
}

TEST_F(InteractiveScopeTest, ASecondScopeReplacesAndReleasesTheFirst) {
  auto a = ScanControl::create();
  auto b = ScanControl::create();
  begin_interactive_scope(a, LaneBudget{1, 1, 20s});
  // One reference is the local variable, the other the slot's copy.
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_FALSE(charge_interactive_read(2));
  begin_interactive_scope(b, FOREGROUND_LANE_BUDGET);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(current_interactive_control(), b);
  EXPECT_FALSE(interactive_scope_slot()->budget_exhausted);
  EXPECT_EQ(interactive_scope_slot()->bytes_left, 100'663'296u);
  EXPECT_EQ(interactive_scope_slot()->reads_left, 2048u);
  end_interactive_scope();
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(interactive_budget_state(), InteractiveState::NoScope);
}

TEST_F(InteractiveScopeTest, TheSlotBelongsToOneThread) {
  begin_interactive_scope(ScanControl::create(), FOREGROUND_LANE_BUDGET);
  InteractiveState elsewhere = InteractiveState::Live;
  // Starting from Live proves that the NoScope compared below was written by the other thread;
  // join orders that write before the comparison.
  std::thread([&] { elsewhere = interactive_budget_state(); }).join();
  EXPECT_EQ(elsewhere, InteractiveState::NoScope);
  EXPECT_EQ(interactive_budget_state(), InteractiveState::Live);
}

}  // namespace
}  // namespace kld::engine
