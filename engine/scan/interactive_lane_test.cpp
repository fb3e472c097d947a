/*
 * Checks run_preview_lane from admission to answer, mostly through two helpers: run starts an
 * operation on a control's lane, and text turns its answer into a string to compare. The tests
 * cover refusals, an operation that throws, cancels and a deadline during a run, and the wait for
 * a lane lock held elsewhere. Several use one control for a later run as well, because the busy
 * flag and the poison mark live on the control and a leftover would show there. Where threads are
 * involved, promises or a LaneHolder fix their order.
 */
#include "engine/scan/interactive_lane.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "engine/scan/scan_test_support.h"
#include "platform/thread_cancel_test_support.h"

namespace kld::engine {
namespace {

using namespace std::chrono_literals;
using kld::platform::testing::elapsed_ms;
using Answer = std::expected<int, std::string>;

// The prefix keeps a value apart from an error text, so one string comparison checks both which
// kind of answer came back and what it holds.
std::string text(const Answer& a) { return a ? "value " + std::to_string(*a) : a.error(); }

Answer run(const ScanControlPtr& c, auto&& op, CancelToken token = nullptr,
           LaneBudget budget = FOREGROUND_LANE_BUDGET) {
  return run_preview_lane(c, budget, std::move(token), op);
}

auto value(int v) {
  return [v]() -> Answer { return v; };
}

TEST(InteractiveLane, TheOperationRunsInsideItsScope) {
  auto c = ScanControl::create();
  auto a = run(c, [&]() -> Answer {
    EXPECT_TRUE(c->lane_busy().load());
    EXPECT_EQ(interactive_budget_state(), InteractiveState::Live);
    EXPECT_EQ(current_interactive_control(), c);
    // A refused charge does not end the scope: the operation decides.
    EXPECT_FALSE(charge_interactive_read(FOREGROUND_LANE_BUDGET.max_bytes + 1));
    // The refused charge left the scope live, so verdict() is empty and this error reaches the
    // caller unchanged.
    return std::unexpected(std::string("own error"));
  });
  EXPECT_EQ(text(a), "own error");
  EXPECT_FALSE(c->lane_busy().load());
  EXPECT_EQ(interactive_budget_state(), InteractiveState::NoScope);
  EXPECT_EQ(text(run(c, value(7))), "value 7");
}

TEST(InteractiveLane, NestedRunIsRefusedWithoutTouchingTheLane) {
  auto outer = ScanControl::create();
  auto inner = ScanControl::create();
  auto a = run(outer, [&]() -> Answer {
    EXPECT_EQ(text(run(inner, value(1))), NESTED_PREVIEW);
    // The thread's open scope is checked before the busy flag is exchanged, so the refused run
    // never claims this lane.
    EXPECT_FALSE(inner->lane_busy().load());
    EXPECT_EQ(text(run(outer, value(1))), NESTED_PREVIEW);
    // A run refused as nested leaves owns_busy_ false, so its destructor does not clear the outer
    // run's flag.
    EXPECT_TRUE(outer->lane_busy().load());
    return 2;
  });
  EXPECT_EQ(text(a), "value 2");
}

TEST(InteractiveLane, OneRunPerControl) {
  auto c = ScanControl::create();
  std::promise<void> entered, leave;
  auto first = std::async(std::launch::async, [&] {
    return run(c, [&]() -> Answer {
      entered.set_value();
      leave.get_future().wait();
      return 1;
    });
  });
  // From here the first run is inside its operation and owns the lane; without this wait the
  // second run could be admitted first.
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(run(c, value(2))), PREVIEW_LANE_BUSY);
  EXPECT_LT(elapsed_ms(start), 1000ms);  // refused, not queued
  EXPECT_TRUE(c->lane_busy().load());
  // Another control's lane is free meanwhile.
  EXPECT_EQ(text(run(ScanControl::create(), value(3))), "value 3");
  // Must come before first.get(), which would otherwise wait for an operation that never returns.
  leave.set_value();
  EXPECT_EQ(text(first.get()), "value 1");
  EXPECT_EQ(text(run(c, value(4))), "value 4");
}

TEST(InteractiveLane, AThrowingOperationPoisonsTheLane) {
  auto c = ScanControl::create();
  EXPECT_THROW(run(c, []() -> Answer { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(c->lane_busy().load());
  EXPECT_EQ(interactive_budget_state(), InteractiveState::NoScope);
  // The exception leaves through LaneRun's destructor, which clears the busy flag but drops the
  // lock during unwinding, and that poisons it.
  EXPECT_TRUE(c->lane_lock().poisoned());
  EXPECT_EQ(text(run(c, value(1))), READ_LANE_UNAVAILABLE);
  EXPECT_EQ(text(run(c, value(1))), READ_LANE_UNAVAILABLE);
  EXPECT_EQ(text(run(ScanControl::create(), value(5))), "value 5");
}

TEST(InteractiveLane, AdmissionTable) {
  struct Case {
    const char* name;
    void (*setup)(ScanControl&);
    const char* answer;
  };
  const Case cases[] = {
      {"running", [](ScanControl&) {}, "value 1"},
      {"paused", [](ScanControl& c) { c.pause(); }, "value 1"},
      {"cancelled", [](ScanControl& c) { c.request_stop(); }, PREVIEW_CANCELLED},
      {"stop flag",
       [](ScanControl& c) {
         // Sixteen failed reads in a row raise the stop flag, which refuses a run while the state
         // is not Proceed.
         for (int i = 0; i < 16; ++i) c.count_read_failed();
       },
       PREVIEW_CANCELLED},
      {"proceed with stop flag",
       [](ScanControl& c) {
         for (int i = 0; i < 16; ++i) c.count_read_failed();
         // In Proceed the admission check passes over the stop flag, so the same sixteen failures
         // no longer refuse the run.
         c.finish();
       },
       "value 1"},
      {"stop requested in proceed",
       [](ScanControl& c) {
         c.finish();
         // A requested stop is looked at in Proceed too, unlike the stop flag.
         c.request_stop();
       },
       PREVIEW_CANCELLED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = ScanControl::create();
    k.setup(*c);
    EXPECT_EQ(text(run(c, value(1))), k.answer);
    EXPECT_FALSE(c->lane_busy().load());
  }
  // This lane is free, so the waiting loop never looks at the token; the refusal comes from the
  // scope, which is not live right after it opens.
  auto token = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(text(run(ScanControl::create(), value(1), token)), PREVIEW_CANCELLED);
}

TEST(InteractiveLane, WhatHappensDuringTheRunDecidesTheAnswer) {
  // A token set mid-run.
  auto token = std::make_shared<std::atomic<bool>>(false);
  auto c = ScanControl::create();
  EXPECT_EQ(text(run(
                c,
                [&]() -> Answer {
                  token->store(true);
                  // Setting the token ends the scope at once, but the operation runs on; its 1 is
                  // replaced when verdict() is asked afterwards.
                  EXPECT_EQ(interactive_budget_state(), InteractiveState::Ended);
                  return 1;
                },
                token)),
            PREVIEW_CANCELLED);
  // A cancel of the control mid-run, the operation answering a value.
  EXPECT_EQ(text(run(c,
                     [&]() -> Answer {
                       c->request_stop();
                       return 1;
                     })),
            PREVIEW_CANCELLED);
  // The deadline passing wins over the operation's own error.
  auto d = ScanControl::create();
  EXPECT_EQ(text(run(
                d,
                []() -> Answer {
                  // 40 ms outlasts the 20 ms budget given below, so the deadline has passed when
                  // the operation returns its error.
                  std::this_thread::sleep_for(40ms);
                  return std::unexpected(std::string("decoder failed"));
                },
                nullptr, LaneBudget{1 << 20, 16, 20ms})),
            PREVIEW_TIME_EXCEEDED);
}

TEST(InteractiveLane, WaitingForTheLaneGivesWayToACancel) {
  auto c = ScanControl::create();
  // A background chunk read that does not come back.
  testing::LaneHolder chunk(*c);
  auto waiting = std::async(std::launch::async, [&] { return run(c, value(1)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The flag is claimed before the wait for the lock, so background readers already hold back
  // while this run queues.
  EXPECT_TRUE(c->lane_busy().load());
  const auto stop = std::chrono::steady_clock::now();
  c->request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // The waiting run looks at its control after each 5 ms step, so 200 ms leaves ample room.
  EXPECT_LT(elapsed_ms(stop), 200ms);
  EXPECT_EQ(text(waiting.get()), PREVIEW_CANCELLED);
  EXPECT_FALSE(c->lane_busy().load());
  chunk.release();

  // The same wait ends when the chunk ends.
  auto d = ScanControl::create();
  testing::LaneHolder chunk2(*d);
  auto queued = std::async(std::launch::async, [&] { return run(d, value(9)); });
  EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout);
  chunk2.release();
  EXPECT_EQ(text(queued.get()), "value 9");
}

}  // namespace
}  // namespace kld::engine
