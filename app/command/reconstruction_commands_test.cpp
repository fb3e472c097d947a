// The reconstruction gate and commands over stand-in engine steps: the
// admission order and idle rule, generations that only grow and are never
// taken by a failed admission, one run at a time holding the foreground
// count, cancels and discards that publish nothing, tokens that expire with
// their session, revision or kept result, and a run released on every way
// out.
#include "app/command/reconstruction_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "app/command/command_bench_test_support.h"
#include "app/command/command_errors.h"

namespace kld::app {

// The shell's row refresh (app/shell/session_reopen.h, whose engine headers
// clash with the reconstruction ones in one unit).
void refresh_candidate(AppStateInner& app, std::size_t index, kld::store::CandidateEntry refreshed);

namespace {

using testing::call;
using testing::id_of;
using testing::Latch;
using testing::refused;
using testing::row_entry;
using testing::start;

// Gives a test its own directory for disk locks, so the made-up disk numbers cannot collide with
// locks held elsewhere.
struct LockFolder {
  std::filesystem::path path;
  LockFolder() {
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char templ[] = "/tmp/kld-recon-locks-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~LockFolder() { std::filesystem::remove_all(path); }
};

// Passing held lets the new reservation share the handles of an existing one instead of trying to
// lock the same disks again.
engine::DiskReservation reserve(const LockFolder& folder, std::vector<std::uint32_t> disks,
                                const engine::DiskReservation* held = nullptr) {
  auto r = engine::lock_physical_disk(disks, held, folder.path.string());
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a failure
  // the caller gets an empty reservation, which matches nothing.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : engine::DiskReservation{};
}

// Rows built here differ just in number and name, so when t.jpg is accepted and notes.txt refused,
// the name makes the difference.
kld::store::CandidateEntry deleted_picture(std::uint64_t n, std::string name) {
  auto e = row_entry(n, std::move(name));
  e.candidate.deleted = true;
  auto spec = std::make_shared<engine::SourceSpec>();
  spec->path = "/images/disk.img";
  spec->image = true;
  e.spec = spec;
  return e;
}

struct Bench {
  // First member, so it is destroyed last, after the bench's own hold on the app and its
  // reservation has gone.
  LockFolder locks;
  AppState app = app_state_new();
  std::shared_ptr<ReconstructionCommandServices> sv =
      std::make_shared<ReconstructionCommandServices>();
  std::shared_ptr<Latch> hold;
  bool throw_next = false;
  // Read again at each disk check, so a test can change the disks between two commands. It starts
  // equal to the disk leased below, which lets verification pass.
  std::vector<std::uint32_t> source_disks{9001};
  std::unique_ptr<Dispatcher> d;

  Bench() {
    {
      auto guard = lock_app(*app);
      app->state.session = 3;
      app->state.state = "completed";
      app->store->append_candidate(deleted_picture(1, "t.jpg"));
      app->store->append_candidate(deleted_picture(2, "notes.txt"));
      app->source_lease = reserve(locks, {9001});
    }
    sv->engine.source_reconnect_verified = [](const engine::SourceSpec&) { return true; };
    sv->source_disks = [this](const engine::SourceSpec&, const engine::ScanControlPtr&)
        -> std::expected<engine::DiskSet, std::string> { return source_disks; };
    sv->search = [this](const kld::store::CandidateEntry& e, const engine::ScanControlPtr&,
                        engine::CancelToken token, const engine::ReconstructionServices&)
        -> std::expected<engine::SharedReconstructionSession, std::string> {
      // The wait comes before the token is read, so a cancel raised while the search is held is
      // seen as soon as the latch opens.
      if (auto latch = std::exchange(hold, nullptr)) latch->enter();
      if (std::exchange(throw_next, false)) throw std::runtime_error("search fault");
      // This text must not reach the caller: start_reconstruction replaces it with its own refusal
      // when the run's flag is raised.
      if (token && token->load()) return std::unexpected(std::string("Cancelled"));
      auto session = std::make_shared<engine::ReconstructionSession>();
      session->entry = e;
      session->report.selected_id = e.row.id;
      engine::ReconstructionHypothesis h;
      h.id = "h1";
      h.sha256 = "digest";
      // Two copies of h1, the second renamed on the next line, so that a comparison has two
      // distinct ids to choose from.
      session->report.hypotheses = {h, h};
      session->report.hypotheses[1].id = "h2";
      return session;
    };
    sv->preview = [this](const engine::ReconstructionSession& s, const kld::store::CandidateEntry&,
                         std::string_view id, engine::CancelToken token,
                         const engine::ReconstructionServices&)
        -> std::expected<engine::ReconstructionPreview, std::string> {
      if (auto latch = std::exchange(hold, nullptr)) latch->enter();
      // Looks at both ways a preview can be stopped: the kept session being invalidated and its
      // own run being cancelled.
      if (s.invalidated.load() || (token && token->load()))
        return std::unexpected(std::string(engine::REVIEW_CANCELLED));
      engine::ReconstructionPreview p;
      p.hypothesis_id = std::string(id);
      p.sha256 = "digest";
      return p;
    };
    sv->compare = [](const engine::ReconstructionSession&, const kld::store::CandidateEntry&,
                     std::string_view left, std::string_view right, engine::CancelToken,
                     const engine::ReconstructionServices&)
        -> std::expected<engine::ReconstructionComparison, std::string> {
      engine::ReconstructionComparison c;
      c.left.hypothesis_id = std::string(left);
      c.right.hypothesis_id = std::string(right);
      return c;
    };
    d = std::make_unique<Dispatcher>(CommandContext{app, nullptr, nullptr, nullptr});
    wire_reconstruction_commands(*d, sv);
  }
  // Runs f under the lock and returns its result by value. f must not run a command or end a
  // lease, as both take the lock themselves.
  template <class F>
  auto locked(F&& f) {
    auto guard = lock_app(*app);
    return f(*app);
  }
  CommandReply run(std::string_view name, const std::string& args) { return call(*d, name, args); }
};

// The defaults fit the bench's session 3. The values are pasted in without escaping, so they must
// not contain quotes or backslashes.
std::string start_args(const std::string& id, const std::string& request = "q1", int session = 3) {
  return fmt::format(R"({{"session":{},"id":"{}","request":"{}"}})", session, id, request);
}
std::string preview_args(const std::string& token, const std::string& id = "h1",
                         const std::string& request = "q2") {
  return fmt::format(R"({{"session":3,"token":"{}","id":"{}","request":"{}"}})", token, id,
                     request);
}
// Looks for a fragment, so a test can pin the fields it cares about without spelling out the whole
// reply.
bool has(const CommandReply& r, std::string_view text) {
  return r.ok && r.text.find(text) != std::string::npos;
}

// The early calls carry two faults at once, and the refusal that comes back shows which check runs
// first.
TEST(ReconstructionGate, AdmissionRefusesInOrderAndTakesNoGeneration) {
  Bench b;
  // One byte over the limit of 128.
  const std::string long_id(129, 'i');
  // The id is too long and the request is empty, and the request is reported.
  EXPECT_EQ(b.run("start_reconstruction", start_args(long_id, "")),
            refused(INVALID_RECONSTRUCTION_REQUEST));
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1), std::string(129, 'q'))),
            refused(INVALID_RECONSTRUCTION_REQUEST));
  // The id is too long and the session is wrong. The length is reported, as it is checked before
  // the lock is taken.
  EXPECT_EQ(b.run("start_reconstruction", start_args(long_id, "q", 99)),
            refused(INVALID_RECONSTRUCTION_CANDIDATE));
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1), "q", 4)),
            refused("Scan session changed"));
  // The setters are plain function pointers, which is what lets the loop below recognise the first
  // case by comparing addresses.
  struct Idle {
    const char* what;
    void (*set)(AppStateInner&);
  };
  const Idle busy[] = {
      {"unverified", [](AppStateInner& s) { s.source_identity_unavailable = true; }},
      {"scanning", [](AppStateInner& s) { s.scan_control = engine::ScanControl::create(); }},
      {"batch", [](AppStateInner& s) { s.candidate_work = true; }},
      {"cache", [](AppStateInner& s) { s.state.cache_busy = true; }},
      {"cancelling", [](AppStateInner& s) { s.state.state = "cancelling"; }},
      {"foreground read", [](AppStateInner& s) { s.candidate_reads = 1; }},
  };
  for (const Idle& c : busy) {
    SCOPED_TRACE(c.what);
    // A new bench for each case, so the one condition set on it is the sole reason for the
    // refusal.
    Bench fresh;
    fresh.locked(c.set);
    EXPECT_EQ(fresh.run("start_reconstruction", start_args(id_of(1))),
              refused(RECONSTRUCTION_NEEDS_IDLE_SESSION));
    // Availability stays true while the session is merely busy and turns false just for the
    // unverified source, the first case.
    EXPECT_EQ(fresh.run("reconstruction_candidate_available",
                        R"({"session":3,"id":")" + id_of(1) + "\"}"),
              CommandReply::value(c.set == busy[0].set ? "false" : "true"));
  }
  EXPECT_EQ(b.run("start_reconstruction", start_args("nope")),
            refused(RECONSTRUCTION_CANDIDATE_UNAVAILABLE));
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(2))),
            refused(UNSUPPORTED_RECONSTRUCTION_CANDIDATE));
  // The lease is taken out and kept here instead of being destroyed, so the same handles can be
  // put back two steps later.
  auto lease =
      b.locked([](AppStateInner& s) { return std::exchange(s.source_lease, std::nullopt); });
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1))),
            refused(RECONSTRUCTION_NEEDS_LEASE));
  b.locked([&](AppStateInner& s) { s.source_lease = std::move(lease); });
  // None of the refusals so far has moved the counter, so the next run is the first.
  EXPECT_EQ(b.locked([](AppStateInner& s) { return s.reconstruction_generation; }), 0u);
  // The first admitted run is generation 1, the next 2.
  EXPECT_TRUE(has(b.run("start_reconstruction", start_args(id_of(1))), R"({"token":"r09-3-1",)"));
  // This start also shows that the first run has ended, because an open run would have made it
  // refuse as not idle.
  EXPECT_TRUE(has(b.run("start_reconstruction", start_args(id_of(1))), R"({"token":"r09-3-2",)"));
  // At the maximum, the counter stays and nothing is kept or left running.
  b.locked([](AppStateInner& s) {
    s.reconstruction_generation = std::numeric_limits<std::uint64_t>::max();
  });
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1))),
            refused(RECONSTRUCTION_GENERATION_EXHAUSTED));
  b.locked([](AppStateInner& s) {
    EXPECT_EQ(s.reconstruction_generation, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(s.reconstruction_run);
    EXPECT_EQ(s.candidate_reads, 0u);
  });
}

// Identity rests on the handles and not on the disk numbers, and the reservations below separate
// the two.
TEST(ReconstructionGate, SameDiskReservationsAreTheSameHandles) {
  LockFolder one, two;
  const engine::DiskReservation a = reserve(one, {9001, 9002});
  // Passing a as held makes this a separate reservation over a's own handles.
  const engine::DiskReservation shared = reserve(one, {9001, 9002}, &a);
  const engine::DiskReservation copy = a;
  // Another lock folder allows the same numbers to be locked a second time, which gives equal
  // numbers with different handles.
  const engine::DiskReservation other = reserve(two, {9001, 9002});
  const engine::DiskReservation fewer = reserve(two, {9003});
  EXPECT_TRUE(same_disk_reservations(a, copy));
  EXPECT_TRUE(same_disk_reservations(a, shared));
  EXPECT_FALSE(same_disk_reservations(a, other));  // equal numbers, other handles
  EXPECT_FALSE(same_disk_reservations(a, fewer));
  EXPECT_FALSE(same_disk_reservations(engine::DiskReservation{}, engine::DiskReservation{}));
  EXPECT_EQ(reconstruction_token(3, 17), "r09-3-17");
}

// The lease ends after the mutex has been poisoned. Its destructor then gets no guard and must
// leave the state alone.
TEST(ReconstructionGate, ALeaseReleasedUnderAPoisonedLockLeavesTheRun) {
  Bench b;
  {
    // The lease is moved out through the return value, so it is still open when locked releases
    // its guard.
    auto lease = b.locked([&](AppStateInner& s) {
      return reconstruction_source_lease(b.app, s, {id_of(1), 3, 0}, "q");
    });
    ASSERT_TRUE(lease);
    try {
      // The exception unwinds through the live guard, and that is what poisons the mutex.
      auto guard = lock_app(*b.app);
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(b.app->mutex.poisoned());
  // Read directly, since lock_app no longer hands out a guard.
  EXPECT_TRUE(b.app->reconstruction_run);
  EXPECT_EQ(b.app->candidate_reads, 1u);
}

// Follows one kept result from search to discard, with the argument limits tried on the way. The
// same token is used many times because a preview does not consume it.
TEST(ReconstructionCmd, TokenFlowPreviewCompareDiscard) {
  Bench b;
  const std::string avail = R"({"session":3,"id":")" + id_of(1) + "\"}";
  EXPECT_EQ(b.run("reconstruction_candidate_available", avail), CommandReply::value("true"));
  // Another session is answered with false here, where a start would return an error.
  EXPECT_EQ(
      b.run("reconstruction_candidate_available", R"({"session":2,"id":")" + id_of(1) + "\"}"),
      CommandReply::value("false"));
  EXPECT_EQ(b.run("reconstruction_candidate_available",
                  R"({"session":3,"id":")" + std::string(129, 'i') + "\"}"),
            CommandReply::value("false"));
  const CommandReply started = b.run("start_reconstruction", start_args(id_of(1)));
  ASSERT_TRUE(has(started, R"({"token":"r09-3-1","report":{"selected_id":")" + id_of(1)))
      << started.text;
  const std::string token = "r09-3-1";
  EXPECT_TRUE(has(b.run("preview_reconstruction", preview_args(token)), R"("hypothesis_id":"h1")"));
  EXPECT_TRUE(
      has(b.run("preview_reconstruction", preview_args(token, "h2")), R"("hypothesis_id":"h2")"));
  // 161 bytes, one over the limit, are refused before the token is looked at, even though this
  // token is valid.
  EXPECT_EQ(b.run("preview_reconstruction", preview_args(token, std::string(161, 'h'))),
            refused(INVALID_HYPOTHESIS_ID));
  // 160 bytes pass to the token check.
  EXPECT_EQ(b.run("preview_reconstruction", preview_args("r09-3-0", std::string(160, 'h'))),
            refused(RECONSTRUCTION_EXPIRED));
  // 129 bytes are refused for their length, with a text that differs from the one for an unknown
  // token.
  EXPECT_EQ(b.run("preview_reconstruction", preview_args(std::string(129, 't'))),
            refused(INVALID_RECONSTRUCTION_TOKEN));
  EXPECT_EQ(b.run("preview_reconstruction", preview_args(token, "h1", "")),
            refused(INVALID_RECONSTRUCTION_REQUEST));
  const auto compare = [&](const char* left, const char* right) {
    return b.run("compare_reconstruction",
                 fmt::format(R"({{"session":3,"token":"{}","left":"{}","right":"{}",)"
                             R"("request":"q3"}})",
                             token, left, right));
  };
  EXPECT_EQ(compare("h1", "h1"), refused(SELECT_TWO_HYPOTHESES));
  EXPECT_TRUE(has(compare("h1", "h2"), R"("right":{"hypothesis_id":"h2")"));
  // Unknown or older tokens change nothing; the right one drops the result.
  EXPECT_EQ(b.run("discard_reconstruction", R"({"session":3,"token":"r09-3-9"})"),
            CommandReply::value("null"));
  // The right token with the wrong session must not drop the result either.
  EXPECT_EQ(b.run("discard_reconstruction", R"({"session":2,"token":"r09-3-1"})"),
            CommandReply::value("null"));
  // Shows that the result survived both mismatched discards.
  EXPECT_TRUE(b.run("preview_reconstruction", preview_args(token)).ok);
  EXPECT_EQ(b.run("discard_reconstruction", R"({"session":3,"token":"r09-3-1"})"),
            CommandReply::value("null"));
  EXPECT_EQ(b.run("preview_reconstruction", preview_args(token)), refused(RECONSTRUCTION_EXPIRED));
  // The read count is back at 0, so every preview and comparison above has closed its own run.
  b.locked([](AppStateInner& s) {
    EXPECT_FALSE(s.stored_reconstruction);
    EXPECT_EQ(s.candidate_reads, 0u);
    EXPECT_FALSE(s.reconstruction_run);
  });
}

TEST(ReconstructionCmd, OneRunAtATimeAndACancelStoresNothing) {
  Bench b;
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto first = start(*b.d, "start_reconstruction", start_args(id_of(1), "run-1"));
  // From here the first start is past admission and inside the search, so its run is open and the
  // lock is free for the commands below.
  latch->wait_entered();
  // Refused as not idle rather than as busy: admission sees the read count of 1 before
  // begin_reconstruction_review sees the run.
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1), "run-2")),
            refused(RECONSTRUCTION_NEEDS_IDLE_SESSION));
  EXPECT_EQ(b.locked([](AppStateInner& s) { return s.candidate_reads; }), 1u);
  // Another request id, or another session, cancels nothing.
  EXPECT_EQ(b.run("cancel_reconstruction", R"({"session":3,"request":"run-2"})"),
            CommandReply::value("null"));
  EXPECT_EQ(b.run("cancel_reconstruction", R"({"session":2,"request":"run-1"})"),
            CommandReply::value("null"));
  EXPECT_EQ(b.run("cancel_reconstruction", R"({"session":3,"request":""})"),
            refused(INVALID_RECONSTRUCTION_REQUEST));
  // The flag is read while the search is still held, so the run is sure to exist.
  EXPECT_FALSE(b.locked([](AppStateInner& s) { return s.reconstruction_run->flag->load(); }));
  // Sent before the latch opens, so the search is certain to find the flag raised.
  EXPECT_EQ(b.run("cancel_reconstruction", R"({"session":3,"request":"run-1"})"),
            CommandReply::value("null"));
  latch->open();
  EXPECT_EQ(first.get(), refused(RECONSTRUCTION_CHANGED));
  b.locked([](AppStateInner& s) {
    EXPECT_FALSE(s.stored_reconstruction);
    EXPECT_FALSE(s.reconstruction_run);
    EXPECT_EQ(s.candidate_reads, 0u);
    // A cancelled run keeps the generation it took, so its number is not given out again.
    EXPECT_EQ(s.reconstruction_generation, 1u);
  });
}

// The older result goes when the new start is admitted, not when its search succeeds.
TEST(ReconstructionCmd, ANewStartDropsTheKeptResult) {
  Bench b;
  ASSERT_TRUE(b.run("start_reconstruction", start_args(id_of(1))).ok);
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto second = start(*b.d, "start_reconstruction", start_args(id_of(1), "q9"));
  latch->wait_entered();
  // The token is already dead, but admission is checked first, so the busy session is what gets
  // reported.
  EXPECT_EQ(b.run("preview_reconstruction", preview_args("r09-3-1")),
            refused(RECONSTRUCTION_NEEDS_IDLE_SESSION));
  // A discard meanwhile finds nothing and does not stop the search.
  EXPECT_EQ(b.run("discard_reconstruction", R"({"session":3,"token":"r09-3-1"})"),
            CommandReply::value("null"));
  latch->open();
  // Generation 2 is published although a discard with the older token arrived during its search.
  EXPECT_TRUE(has(second.get(), R"({"token":"r09-3-2",)"));
  EXPECT_EQ(b.run("preview_reconstruction", preview_args("r09-3-1")),
            refused(RECONSTRUCTION_EXPIRED));
  EXPECT_TRUE(b.run("preview_reconstruction", preview_args("r09-3-2")).ok);
  // A revision change expires the token, the result stays stored.
  b.locked([](AppStateInner& s) { s.state.candidate_revision += 1; });
  // The token carries session and generation but no revision. The mismatch is found by comparing
  // the revision stored with the result, 0, with the current one, 1.
  EXPECT_EQ(b.run("preview_reconstruction", preview_args("r09-3-2")),
            refused(RECONSTRUCTION_EXPIRED));
  EXPECT_TRUE(b.locked([](AppStateInner& s) { return s.stored_reconstruction.has_value(); }));
}

TEST(ReconstructionCmd, ARefreshedRowDropsTheKeptResult) {
  Bench b;
  ASSERT_TRUE(b.run("start_reconstruction", start_args(id_of(1))).ok);
  // This copy keeps the engine session alive after the app drops it, so its flag can still be read
  // below.
  auto engine_session =
      b.locked([](AppStateInner& s) { return s.stored_reconstruction->engine_session; });
  b.locked([](AppStateInner& s) {
    // A changed copy of the row goes through the refresh, so the id stays the same and the refresh
    // itself must end the kept result.
    auto fresh = (*s.store)[0];
    fresh.row.detail = "re-read";
    refresh_candidate(s, 0, std::move(fresh));
    EXPECT_FALSE(s.stored_reconstruction);
  });
  // Dropping the result is not enough: a preview holding the session has to learn of it through
  // this flag.
  EXPECT_TRUE(engine_session->invalidated.load());
  EXPECT_EQ(b.run("preview_reconstruction", preview_args("r09-3-1")),
            refused(RECONSTRUCTION_EXPIRED));
}

// Both failures come after admission, when the run is already open, so closing it depends on the
// lease being destroyed on the way out.
TEST(ReconstructionCmd, ChangedDisksAndAThrowingSearchEndTheRun) {
  Bench b;
  // The lease holds 9001, so a source that now resolves to 9002 fails the check before any search.
  // That attempt has already taken generation 1.
  b.source_disks = {9002};
  EXPECT_EQ(b.run("start_reconstruction", start_args(id_of(1))),
            refused(RECONSTRUCTION_DISKS_CHANGED));
  b.source_disks = {9001};
  b.throw_next = true;
  const CommandReply failed = b.run("start_reconstruction", start_args(id_of(1)));
  // The dispatcher turns the exception into a failed reply. Just the end of its text is compared.
  EXPECT_TRUE(!failed.ok && failed.text.ends_with(R"( failed: "search fault")")) << failed.text;
  // The exception unwound through start_reconstruction, and the lease it destroyed closed the run
  // and gave back the read count.
  b.locked([](AppStateInner& s) {
    EXPECT_FALSE(s.reconstruction_run);
    EXPECT_EQ(s.candidate_reads, 0u);
  });
  // The two failed starts used generations 1 and 2, so the first one to succeed gets 3.
  EXPECT_TRUE(has(b.run("start_reconstruction", start_args(id_of(1))), R"({"token":"r09-3-3",)"));
}

}  // namespace
}  // namespace kld::app
