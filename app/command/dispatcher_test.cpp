/*
 * Drives Dispatcher and ReplyOnce through their public calls and checks which reply comes, how
 * often and on which thread. The tests wire small lambdas under names from the command table,
 * since wire aborts on any other, and the arguments must decode for that row before a body runs.
 * Replies gathers answers that may come from pool threads; a plain variable is enough where the
 * reply is sent before dispatch_command returns.
 */
#include "app/command/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kld::app {
namespace {

// Collects the replies of one or more calls, from whichever thread sends them.
class Replies {
 public:
  // The sink keeps a pointer to this object, which must therefore outlive the calls it is given
  // to.
  ReplySink sink() {
    return [this](CommandReply r) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(r));
      changed_.notify_all();
    };
  }
  std::vector<CommandReply> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // There is no time limit, so a reply that never comes hangs the test instead of failing it.
    // The result may hold more than n replies.
    changed_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandReply> got_;
};

TEST(Dispatcher, AbnormalEndsAnswerOnceWithTheirTaskDescription) {
  struct Case {
    const char* name;
    CommandBody body;
    std::string expected_suffix;
  };
  const Case cases[] = {
      {"with message",
       [](const CommandCall&) -> CommandResult {
         // The message contains quotes, so the expected suffix also proves that they arrive
         // escaped inside a quoted string.
         throw std::out_of_range("index \"7\" out of bounds");
       },
       " failed: \"index \\\"7\\\" out of bounds\""},
      {"without message", [](const CommandCall&) -> CommandResult { throw 42; }, " failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d;
    d.wire("pause_scan", c.body);
    Replies replies;
    ASSERT_TRUE(d.dispatch_command("pause_scan", "{}", replies.sink()));
    auto got = replies.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    // The number between prefix and suffix is not checked; this call is the first on a new
    // dispatcher, so it is 1.
    EXPECT_TRUE(got[0].text.starts_with("task ")) << got[0].text;
    EXPECT_TRUE(got[0].text.ends_with(c.expected_suffix)) << got[0].text;
    // The dispatcher goes on serving.
    d.wire("resume_scan", [](const CommandCall&) -> CommandResult { return "null"; });
    ASSERT_TRUE(d.dispatch_command("resume_scan", "{}", replies.sink()));
    // The failed call's reply was collected earlier, so index 1 should be the answer of
    // resume_scan. A second answer from the failed call would show here or in the count below.
    EXPECT_EQ(replies.wait_for(2)[1], CommandReply::value("null"));
    EXPECT_EQ(replies.count(), 2u);
  }
}

TEST(Dispatcher, ReplyDroppedUnsentAnswersCancelled) {
  CommandReply got;
  int n = 0;
  {
    ReplyOnce once(17, [&](CommandReply r) {
      got = std::move(r);
      ++n;
    });
  }
  // The scope ended with nothing sent, so the destructor answered.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(got, CommandReply::error("task 17 was cancelled"));
  {
    ReplyOnce once(18, [&](CommandReply r) {
      got = std::move(r);
      ++n;
    });
    once.send(CommandReply::value("true"));
    once.send(CommandReply::value("false"));
  }
  // One more than before: the first send used up the sink, so neither the second send nor the
  // destructor reached it.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(got, CommandReply::value("true"));
}

// Bodies that block do not hold up other commands: the pool grows.
TEST(Dispatcher, AsyncBodiesRunSideBySide) {
  constexpr int BLOCKED = 16;
  Dispatcher d;
  // Reaches zero only when 16 bodies have entered, and none leaves before release is set, so all
  // 16 must be on threads at the same time.
  std::latch all_in(BLOCKED);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  d.wire("get_scan_state", [&](const CommandCall&) -> CommandResult {
    all_in.count_down();
    released.wait();
    return "{}";
  });
  d.wire("list_sources", [](const CommandCall&) -> CommandResult { return "[]"; });
  Replies blocked, quick;
  for (int i = 0; i < BLOCKED; ++i) d.dispatch_command("get_scan_state", "{}", blocked.sink());
  all_in.wait();
  d.dispatch_command("list_sources", "{}", quick.sink());
  EXPECT_EQ(quick.wait_for(1)[0], CommandReply::value("[]"));
  // release is still unset, so list_sources was answered while the 16 bodies were blocked.
  EXPECT_EQ(blocked.count(), 0u);
  release.set_value();
  // This wait also protects the locals: the bodies use the latch and the future by reference, and
  // both are destroyed before d.
  auto got = blocked.wait_for(BLOCKED);
  for (const auto& r : got) EXPECT_EQ(r, CommandReply::value("{}"));
}

TEST(Dispatcher, SyncBodiesRunOnTheCallersThread) {
  Dispatcher d;
  std::thread::id ran_on;
  // ran_on and got need no lock and no waiting, because a sync body and its sink both run inside
  // dispatch_command.
  d.wire("control_acquisition", [&](const CommandCall& call) -> CommandResult {
    ran_on = std::this_thread::get_id();
    if (call.args.text("action") == "stop") return "null";
    return std::unexpected(std::string("Unknown acquisition action"));
  });
  CommandReply got;
  ASSERT_TRUE(d.dispatch_command("control_acquisition", R"({"ticket":"1","action":"stop"})",
                                 [&](CommandReply r) { got = std::move(r); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(got, CommandReply::value("null"));
  // The capital S passes decoding and is refused by the body, whose error text comes back without
  // a task prefix.
  ASSERT_TRUE(d.dispatch_command("control_acquisition", R"({"ticket":"1","action":"Stop"})",
                                 [&](CommandReply r) { got = std::move(r); }));
  EXPECT_EQ(got, CommandReply::error("Unknown acquisition action"));
}

// A refused argument keeps the body from running at all.
TEST(Dispatcher, NothingRunsBeforeTheArgumentsDecode) {
  Dispatcher d;
  bool ran = false;
  d.wire("check_destination", [&](const CommandCall&) -> CommandResult {
    ran = true;
    return "true";
  });
  Replies replies;
  // session is null where a u64 is expected, so the refusal is sent before the body's slot is even
  // looked up.
  d.dispatch_command("check_destination", R"({"session":null,"destination":"/x"})", replies.sink());
  auto got = replies.wait_for(1);
  EXPECT_EQ(got[0], CommandReply::error("invalid args `session` for command `check_destination`: "
                                        "invalid type: null, expected u64"));
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, ProbesAnswerWithoutArguments) {
  Dispatcher d;
  // raw_decoder_available is left out because its answer depends on raw_probe_available; these
  // names get a fixed true.
  const char* probes[] = {
      "split_input_available",  "vhd_input_available",        "vhdx_input_available",
      "vmdk_input_available",   "ewf_input_available",        "reconstruction_available",
      "ext_evidence_available", "ext_preview_available",      "ext_session_recovery_available",
      "acquisition_available",  "virtual_partition_available"};
  for (const char* p : probes) {
    SCOPED_TRACE(p);
    CommandReply got;
    // The text is not JSON, so an answer of true shows that the arguments were skipped, not
    // decoded.
    ASSERT_TRUE(d.dispatch_command(p, "not even json", [&](CommandReply r) { got = r; }));
    EXPECT_EQ(got, CommandReply::value("true"));
  }
}

// An admission runs on the delivering thread: its refusal is answered before
// dispatch returns, and what it admits is recorded before the next request
// is even read; only the admitted work goes to the pool.
TEST(Dispatcher, AdmissionsRunBeforeTheHandOff) {
  Dispatcher d;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> admitted{0};
  std::promise<std::thread::id> worked_on;
  d.wire_admitted("read_storage_health",
                  [&](const CommandCall& call) -> std::expected<AdmittedWork, std::string> {
                    EXPECT_EQ(std::this_thread::get_id(), caller);
                    if (call.args.text("request") == "refused")
                      return std::unexpected(std::string("no"));
                    ++admitted;
                    return AdmittedWork([&]() -> CommandResult {
                      worked_on.set_value(std::this_thread::get_id());
                      return std::string("true");
                    });
                  });
  // An admission alone makes a command wired; no body is set here.
  EXPECT_TRUE(d.wired("read_storage_health"));
  // Stops inside the open request string, and each call adds the rest, so the first one ends in
  // "request":"refused"}.
  const std::string args = R"({"sourceId":"s","inventoryRevision":"1","session":"0","request":")";
  Replies refused;
  EXPECT_TRUE(d.dispatch_command("read_storage_health", args + R"(refused"})", refused.sink()));
  EXPECT_EQ(refused.count(), 1u);  // answered before dispatch returned
  EXPECT_EQ(refused.wait_for(1)[0], CommandReply::error("no"));
  Replies ran;
  EXPECT_TRUE(d.dispatch_command("read_storage_health", args + R"(r1"})", ran.sink()));
  EXPECT_EQ(admitted, 1);  // recorded before dispatch returned
  EXPECT_EQ(ran.wait_for(1)[0], CommandReply::value("true"));
  EXPECT_NE(worked_on.get_future().get(), caller);
}

}  // namespace
}  // namespace kld::app
