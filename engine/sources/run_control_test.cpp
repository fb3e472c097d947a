/*
 * Exercises the run control that scans and source checks share: its states, the stop flag raised
 * by failed reads, waiting while paused, and breaking reads blocked in the kernel. The first tests
 * drive a control directly on one thread. The later ones put a reader thread to sleep on a FIFO,
 * then cancel or feed it and look at what the read and the next check answered. Those tests wait
 * until the reader is asleep before they act, since otherwise they could pass without ever
 * interrupting a blocked read.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/sources/continue_check.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/run_control_test_support.h"
#include "engine/sources/scan_control.h"
#include "engine/sources/source_operation.h"

namespace kld::engine {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::FifoSource;
using testing::TempDir;
using testing::wait_until_asleep;

const std::string CANCELLED = "Source verification cancelled";
// Error 4 is EINTR: a broken read surfaces as this I/O error, and only the check after it gives
// the cancel text.
const std::string INTERRUPTED = "I/O error: Interrupted system call (os error 4)";

// The check waits for as long as the control is paused, so a test that calls this on a paused
// control needs another thread to resume or cancel it, or a live interactive scope.
std::string check_text(const ScanControl& c) {
  auto r = check_verification_cancel(c);
  return r ? "ok" : r.error();
}

// Drives a control into a state through its own operations.
ScanControlPtr control_in(RunState state) {
  // A new control starts out Running, so each other state is one operation away. The expectation
  // at the end catches a broken transition here, before a caller builds on it.
  auto c = ScanControl::create();
  switch (state) {
    case RunState::Running:
      break;
    case RunState::Paused:
      c->pause();
      break;
    case RunState::Cancelled:
      c->request_stop();
      break;
    case RunState::Proceed:
      c->finish();
      break;
  }
  EXPECT_EQ(c->state(), state);
  return c;
}

// The stop flag comes only from a run of failed reads.
void fail_reads(ScanControl& c, int n) {
  // Each failure is paired with a started read, so the request counter moves as well. Sixteen in a
  // row raise the stop flag; fifteen do not.
  for (int i = 0; i < n; ++i) {
    c.count_read_started();
    c.count_read_failed();
  }
}

TEST(RunControl, TransitionTable) {
  enum class Op { Pause, Resume, Stop, Finish };
  struct Case {
    RunState from;
    Op op;
    bool accepted;  // pause/resume answer; finish answers the old state
    RunState to;
  };
  // All sixteen pairs of four states and four operations. Proceed is final: pause and resume are
  // refused and a stop leaves the state as it is. Cancelled can still move on to Proceed through
  // finish.
  const Case cases[] = {
      {RunState::Running, Op::Pause, true, RunState::Paused},
      {RunState::Paused, Op::Pause, false, RunState::Paused},
      {RunState::Cancelled, Op::Pause, false, RunState::Cancelled},
      {RunState::Proceed, Op::Pause, false, RunState::Proceed},
      {RunState::Paused, Op::Resume, true, RunState::Running},
      {RunState::Running, Op::Resume, false, RunState::Running},
      {RunState::Cancelled, Op::Resume, false, RunState::Cancelled},
      {RunState::Proceed, Op::Resume, false, RunState::Proceed},
      {RunState::Running, Op::Stop, true, RunState::Cancelled},
      {RunState::Paused, Op::Stop, true, RunState::Cancelled},
      {RunState::Cancelled, Op::Stop, true, RunState::Cancelled},
      {RunState::Proceed, Op::Stop, true, RunState::Proceed},
      {RunState::Running, Op::Finish, true, RunState::Proceed},
      {RunState::Paused, Op::Finish, true, RunState::Proceed},
      {RunState::Cancelled, Op::Finish, true, RunState::Proceed},
      {RunState::Proceed, Op::Finish, true, RunState::Proceed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << int(k.from) << " op " << int(k.op));
    auto c = control_in(k.from);
    switch (k.op) {
      case Op::Pause:
        EXPECT_EQ(c->pause(), k.accepted);
        break;
      case Op::Resume:
        EXPECT_EQ(c->resume(), k.accepted);
        break;
      case Op::Stop:
        c->request_stop();
        // The request is remembered even where the state does not follow it, as in the row that
        // stops a proceeding control.
        EXPECT_TRUE(c->stop_requested());
        break;
      case Op::Finish:
        // Finish hands back the state it replaced, so the row's `from` is the expected answer and
        // `accepted` is not looked at.
        EXPECT_EQ(c->finish(), k.from);
        break;
    }
    EXPECT_EQ(c->state(), k.to);
    // No transition raises the readers' stop flag.
    EXPECT_FALSE(c->stop_flag());
  }
}

TEST(RunControl, StoppedAndContinueTable) {
  struct Case {
    RunState state;
    bool stop;
    bool stopped;
  };
  // A raised flag stops a running or paused control, Cancelled is stopped without the flag, and
  // Proceed is not stopped even with it.
  const Case cases[] = {
      {RunState::Running, false, false},  {RunState::Running, true, true},
      {RunState::Paused, false, false},   {RunState::Paused, true, true},
      {RunState::Cancelled, false, true}, {RunState::Proceed, false, false},
      {RunState::Proceed, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << int(k.state) << " stop " << k.stop);
    auto c = ScanControl::create();
    // The flag has to be raised before the state moves, because failures that come after a cancel
    // are not counted.
    if (k.stop) fail_reads(*c, 16);
    EXPECT_EQ(c->stop_flag(), k.stop);
    if (k.state == RunState::Paused) c->pause();
    if (k.state == RunState::Cancelled) c->request_stop();
    if (k.state == RunState::Proceed) c->finish();
    EXPECT_EQ(c->is_stopped(), k.stopped);
    if (k.state == RunState::Paused) continue;  // the check would wait
    EXPECT_EQ(scan_may_continue(*c), !k.stopped);
    EXPECT_EQ(check_text(*c), k.stopped ? CANCELLED : "ok");
    auto split = check_split_verification_cancel(*c);
    EXPECT_EQ(split ? "ok" : split.error(),
              k.stopped ? "Stopped while verifying Split RAW source" : "ok");
    // The library's cheap question agrees and never waits.
    const zephrin::block::CancelHook* hook = c.get();
    // Asked through the library's base interface, as block code would do it.
    EXPECT_EQ(hook->cancel_requested(), k.stopped);
  }
}

TEST(RunControl, SixteenFailuresInARowRaiseStop) {
  auto c = ScanControl::create();
  // Fifteen failures, one success and fifteen more failures stay below the limit because the
  // success sets the streak back to 0. The one after them is the sixteenth in a row. That makes 15
  // + 1 + 15 + 1 = 32 requests, of which 31 failed.
  fail_reads(*c, 15);
  c->count_read_started();
  c->count_read_succeeded(4096);
  EXPECT_FALSE(c->stop_flag());
  EXPECT_EQ(c->failure_streak(), 0u);
  fail_reads(*c, 15);
  EXPECT_FALSE(c->stop_flag());
  fail_reads(*c, 1);
  EXPECT_TRUE(c->stop_flag());
  EXPECT_TRUE(c->is_stopped());
  EXPECT_EQ(c->read_requests(), 32u);
  EXPECT_EQ(c->read_failures(), 31u);
  EXPECT_EQ(c->bytes_read(), 4096u);
  // Proceed overrides the raised flag.
  c->finish();
  EXPECT_FALSE(c->is_stopped());
  EXPECT_TRUE(scan_may_continue(*c));
}

TEST(RunControl, ACancelIsNeverCountedAsAFailingDisk) {
  auto c = ScanControl::create();
  // One short of the limit: if any of the five failures after the cancel were counted, the flag
  // would go up.
  fail_reads(*c, 15);
  c->request_stop();
  fail_reads(*c, 5);
  EXPECT_EQ(c->read_failures(), 15u);
  EXPECT_EQ(c->failure_streak(), 15u);
  EXPECT_FALSE(c->stop_flag());
  // A read failing while the thread's own cancel is pending is the cancel's
  // too, whatever the control it counts on.
  auto d = ScanControl::create();
  // A thread of its own keeps the pending cancel away from the test's thread.
  std::thread([&] {
    auto self = kld::platform::current_thread_cancel_handle();
    ASSERT_NE(self, nullptr);
    kld::platform::cancel_thread_io(*self);
    // These three count as requests but not as failures. Once the cancel is cleared, the next one
    // counts as both, which gives 4 requests and 1 failure.
    fail_reads(*d, 3);
    kld::platform::clear_thread_cancel(*self);
    fail_reads(*d, 1);
  }).join();
  EXPECT_EQ(d->read_failures(), 1u);
  EXPECT_EQ(d->read_requests(), 4u);
  // A cancel on a proceeding operation only marks the request.
  auto p = control_in(RunState::Proceed);
  p->request_stop();
  EXPECT_EQ(p->state(), RunState::Proceed);
  EXPECT_TRUE(p->stop_requested());
  EXPECT_FALSE(p->stop_flag());
  EXPECT_EQ(check_text(*p), "ok");
}

TEST(RunControl, PausedCheckSleepsUntilResume) {
  auto c = ScanControl::create();
  ASSERT_TRUE(c->pause());
  auto check = std::async(std::launch::async, [&] { return check_text(*c); });
  // 300 ms spans several 80 ms polls, so a timeout here means that the check keeps waiting and
  // does not give up after one round.
  EXPECT_EQ(check.wait_for(300ms), std::future_status::timeout);
  // Taken before the resume, so the measured delay cannot come out too short.
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->resume());
  ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(check.get(), "ok");
  // The next 80 ms poll sees it (with room for a loaded machine).
  EXPECT_LT(elapsed_ms(resumed), 400ms);

  // A cancel ends the wait with the cancel text.
  ASSERT_TRUE(c->pause());
  auto cancelled = std::async(std::launch::async, [&] { return check_text(*c); });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  c->request_stop();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), CANCELLED);
}

TEST(RunControl, LiveInteractiveScopeDoesNotWaitOnPause) {
  auto c = ScanControl::create();
  ASSERT_TRUE(c->pause());
  // The scope belongs to the calling thread. While it lives, checks on this thread pass a paused
  // control without waiting.
  begin_interactive_scope(c, FOREGROUND_LANE_BUDGET);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_text(*c), "ok");
  EXPECT_TRUE(scan_may_continue(*c));
  // Less than one 80 ms poll, so the two checks cannot have slept through even a single round.
  EXPECT_LT(elapsed_ms(start), 80ms);
  // An ended scope stops every check on the thread, whatever the control.
  auto other = ScanControl::create();
  // The zero time budget is used up as soon as the scope begins. `other` is running and was never
  // cancelled, so the refusals below can come only from the scope.
  begin_interactive_scope(c, LaneBudget{1, 1, 0ns});
  EXPECT_EQ(check_text(*other), CANCELLED);
  EXPECT_FALSE(scan_may_continue(*other));
  // Until this call every check on the thread would go on answering as cancelled, so it must not
  // be left out.
  end_interactive_scope();
  EXPECT_EQ(check_text(*other), "ok");
}

// A thread that registers with a control and reads a FIFO that nobody
// writes: what the read and the next check answered.
struct BlockedReader {
  // The thread keeps a reference to the FIFO, so the FIFO has to outlive the reader; the tests
  // declare it first for that reason.
  explicit BlockedReader(ScanControlPtr control, const FifoSource& fifo)
      : thread([this, control, &fifo] {
          // The registration is held until the lambda ends, so it covers the read. It carries no
          // id when the control refused the thread.
          auto reg = register_io_thread(control);
          registered = reg.id().has_value();
          tid = static_cast<pid_t>(::syscall(SYS_gettid));
          // `registered` and `tid` are set before this signal, and the constructor waits for it,
          // so both are valid once a reader has been built.
          started.set_value();
          std::vector<std::uint8_t> buf(4096);
          auto r = fifo.read_at(0, buf);
          read_result = r ? "read " + std::to_string(*r) : r.error().message();
          auto next = check_verification_cancel(*control);
          next_check = next ? "ok" : next.error();
        }) {
    started.get_future().wait();
  }
  ~BlockedReader() {
    if (thread.joinable()) thread.join();
  }
  std::promise<void> started;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> registered{false};
  // This and `next_check` are plain strings written by the thread, so they may be read only after
  // it has been joined.
  std::string read_result;
  std::string next_check;
  // Declared last because members are built in order: the thread starts at once and uses the
  // promise and the other fields.
  std::thread thread;
};

TEST(RunControl, CancelBreaksARegisteredReadBlockedOnAFifo) {
  TempDir dir;
  FifoSource fifo(dir / "fifo");
  auto c = ScanControl::create();
  BlockedReader reader(c, fifo);
  ASSERT_TRUE(reader.registered);
  // A stop sent before the read blocks would test a different path, so the reader must be asleep
  // in the kernel first.
  ASSERT_TRUE(wait_until_asleep(reader.tid));
  const auto stop = std::chrono::steady_clock::now();
  c->request_stop();
  reader.thread.join();
  EXPECT_LT(elapsed_ms(stop), 200ms);
  EXPECT_EQ(reader.read_result, INTERRUPTED);
  EXPECT_EQ(reader.next_check, CANCELLED);
}

// The reader is still asleep in its read after a while; bytes fed to the
// FIFO end the read normally.
void expect_blocked_until_fed(BlockedReader& reader, const FifoSource& fifo, std::size_t bytes) {
  std::this_thread::sleep_for(200ms);
  // 'S' is the kernel's letter for an interruptible sleep: nothing has woken the read for good.
  EXPECT_EQ(testing::thread_state(reader.tid), 'S');
  fifo.feed(bytes);
  reader.thread.join();
  EXPECT_EQ(reader.read_result, "read " + std::to_string(bytes));
  EXPECT_EQ(reader.next_check, "ok");
}

TEST(RunControl, OnlyACancelledControlBreaksReads) {
  TempDir dir;
  FifoSource fifo(dir / "fifo");
  auto c = ScanControl::create();
  BlockedReader reader(c, fifo);
  ASSERT_TRUE(wait_until_asleep(reader.tid));
  // cancel_pending_io acts only on a cancelled control, so here and in the paused case below it
  // must leave the registered reader asleep.
  cancel_pending_io(*c);  // running
  c->pause();
  cancel_pending_io(*c);  // paused
  // Has to come before the feed: after its read the thread runs a check, which would wait on a
  // paused control.
  c->resume();
  expect_blocked_until_fed(reader, fifo, 3);
}

TEST(RunControl, AProceedingOperationIsNeitherRegisteredNorBroken) {
  TempDir dir;
  FifoSource fifo(dir / "fifo");
  auto c = control_in(RunState::Proceed);
  BlockedReader reader(c, fifo);
  // With no registration the control has no thread to interrupt, so the stop below only marks the
  // request and the read ends when it is fed.
  EXPECT_FALSE(reader.registered);
  ASSERT_TRUE(wait_until_asleep(reader.tid));
  c->request_stop();
  expect_blocked_until_fed(reader, fifo, 1);
}

TEST(RunControl, DerivedControlSharesStateButNotItsThreads) {
  TempDir dir;
  FifoSource fifo(dir / "fifo");
  auto parent = ScanControl::create();
  auto derived = derive_scan_control(parent);
  EXPECT_NE(parent, derived);
  ASSERT_TRUE(parent->pause());
  EXPECT_EQ(derived->state(), RunState::Paused);
  ASSERT_TRUE(derived->resume());
  EXPECT_EQ(parent->state(), RunState::Running);
  // Failures counted on the derived control raise the flag the parent sees, so the flag is part of
  // the shared state.
  fail_reads(*derived, 16);
  EXPECT_TRUE(parent->stop_flag());

  // A new pair is needed because the stop flag of the first one is now raised.
  auto fresh = ScanControl::create();
  auto child = derive_scan_control(fresh);
  BlockedReader reader(child, fifo);
  ASSERT_TRUE(wait_until_asleep(reader.tid));
  fresh->request_stop();  // reaches the shared state, not the child's threads
  EXPECT_EQ(child->state(), RunState::Cancelled);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testing::thread_state(reader.tid), 'S');
  // The child is already Cancelled through the shared state, and the reader is registered with it,
  // so this call on the child is what breaks the read.
  cancel_pending_io(*child);
  reader.thread.join();
  EXPECT_EQ(reader.read_result, INTERRUPTED);
  EXPECT_EQ(reader.next_check, CANCELLED);
  // Counters are each control's own.
  EXPECT_EQ(fresh->read_requests(), 0u);
}

TEST(RunControl, SourceOperationSlot) {
  SourceOperationSlot slot;
  auto first = new_source_operation(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, slot);
  EXPECT_EQ((*first)->state(), RunState::Running);
  // While the slot is occupied a second operation is refused, and neither the slot nor the running
  // control is touched.
  auto second = new_source_operation(slot);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Source verification is already running");
  EXPECT_EQ(slot, *first);
  EXPECT_EQ((*first)->state(), RunState::Running);

  auto current = [&](const ScanControlPtr& c) {
    auto r = check_operation_current(slot, c);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(current(*first), "ok");
  // Same content, another record.
  EXPECT_EQ(current(ScanControl::create()), "Source operation changed");
  // Paused is not stopped and is not waited for.
  (*first)->pause();
  EXPECT_EQ(current(*first), "ok");
  (*first)->request_stop();
  EXPECT_EQ(current(*first), CANCELLED);
  // `first` keeps its own pointer, so the control lives on. It is still cancelled, yet the answer
  // is now the changed slot: the slot is compared before the state.
  slot.reset();
  EXPECT_EQ(current(*first), "Source operation changed");
}

}  // namespace
}  // namespace kld::engine
