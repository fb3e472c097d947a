// Scan start and the scan worker with a scripted scan: the final-state table
// row by row, the worker of a replaced session, the automatic save rule, the
// refusals of a start (each leaving the session as it was), the reset of a
// fresh scan and of a continuation, and a thread that cannot be started.
#include "app/shell/scan_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/scan_start_test_support.h"

namespace kld::app {
namespace {

using engine::ScanOutcome;
using testing::quick_request;
using testing::ScanHarness;

// The number makes each row distinct: 1 gives an id ending in 000000000001, the name "file1.txt"
// and the path "Volume / file1.txt". The id prints it in hexadecimal, so 10 would end in 00a. The
// spec matters most to continuations, which verify the one held by the first row.
kld::store::CandidateEntry entry(std::uint64_t n, std::shared_ptr<const engine::SourceSpec> spec) {
  kld::store::CandidateEntry e;
  e.row.id = fmt::format("00000000-0000-4000-8000-{:012x}", n);
  e.row.name = fmt::format("file{}.txt", n);
  e.row.path = "Volume / " + e.row.name;
  e.row.size = "100";
  e.label = "Volume";
  e.candidate.original_name = e.row.name;
  e.candidate.original_path = "\\" + e.row.name;
  e.spec = std::move(spec);
  return e;
}

// A spec that passes the reconnect check of a continuation. A default one does not, as the
// "unverified rows" refusal shows.
engine::SourceSpec verified_image() {
  engine::SourceSpec s;
  s.path = "/images/disk.img";
  s.image = true;
  s.fingerprint.emplace();
  s.disks = engine::DiskSet{7};
  return s;
}

// A finished deep scan of image-1, session 5, with two rows.
void settle_deep_session(ScanHarness& h) {
  // The lock is held for the whole setup and released on return, before the caller starts a scan.
  auto guard = lock_app(*h.app);
  auto spec = std::make_shared<const engine::SourceSpec>(verified_image());
  h.app->store->append_candidate(entry(1, spec));
  h.app->store->append_candidate(entry(2, spec));
  engine::ScanState& s = h.app->state;
  // continuation() asks for this same number, and a fresh scan after it gets 6.
  s.session = 5;
  s.state = "completed";
  s.phase = "finished";
  s.mode = "deep";
  // Formats and profile differ from the defaults of a fresh request, so a test can see whether a
  // resume took them from the session. The checkpoint stays unset; a test that resumes must add
  // one.
  s.formats = {"jpeg"};
  s.performance_profile = "gentle";
  s.source = h.app->sources.at("image-1").row;
  s.candidate_revision = 9;
  s.found = s.available = 2;
}

// Built on quick_request, so it keeps that source and leaves formats and profile to the defaults.
// The mode must be a deep one to pass, because quick modes are refused for continuations.
ScanRequest continuation(std::string mode = "deep") {
  ScanRequest r = quick_request();
  r.mode = std::move(mode);
  r.continue_session = 5;
  return r;
}

// One way a scan can end: what the scripted run does and returns, then the state, message and
// notification expected from it. The three switches can be combined to show which cause wins.
struct FinalCase {
  const char* name;
  std::function<ScanRunResult(const engine::ScanControlPtr&)> result;
  bool ceiling = false;     // a candidate is refused: the store is shared
  bool cancel = false;      // the user stops the scan
  bool read_error = false;  // one failed read
  const char* state;
  std::string message;
  const char* title;  // the notification's title, none for a cancel
};

TEST(ScanWorker, FinalStateTableRowByRow) {
  const auto outcome = [](ScanOutcome o) {
    return [o](const engine::ScanControlPtr&) -> ScanRunResult { return o; };
  };
  // By position, the values show up in the messages below as reason, skipped items and unreadable
  // bytes; the last two flags are a reached limit and incomplete coverage.
  ScanOutcome limited{"the window budget ran out", 0, 0, 0, true, false};
  ScanOutcome limited_bare{std::nullopt, 0, 0, 0, true, false};
  ScanOutcome skipped{std::nullopt, 3, 4096, 0, false, false};
  ScanOutcome early{std::nullopt, 0, 0, 0, false, true};
  // The rows pin the precedence: an internal fault beats a cancel, a refused candidate beats a
  // cancel, and a cancel beats both a plain error and the outcome's own limit. Skipped items,
  // unreadable bytes, early ends and read errors lead to "partial" only when none of those apply.
  const std::vector<FinalCase> cases = {
      {"internal fault", [](auto&) -> ScanRunResult { return ScanInternalFault{}; }, false, false,
       false, "failed", PARSER_STOPPED_FINAL, "Scan failed"},
      {"fault beats a cancel", [](auto&) -> ScanRunResult { return ScanInternalFault{}; }, false,
       true, false, "failed", PARSER_STOPPED_FINAL, "Scan failed"},
      {"error after a cancel", [](auto&) -> ScanRunResult { return std::string("read broke"); },
       false, true, false, "cancelled", engine::SCAN_STOPPED_FINAL, nullptr},
      {"error", [](auto&) -> ScanRunResult { return std::string("read broke"); }, false, false,
       false, "failed", "read broke", "Scan failed"},
      {"ceiling beats the cancel it causes", outcome({}), true, false, false, "limited",
       engine::CANDIDATE_CEILING_FINAL, "Scan reached its limit"},
      {"ceiling and a user cancel", outcome({}), true, true, false, "limited",
       engine::CANDIDATE_CEILING_FINAL, "Scan reached its limit"},
      {"cancel beats the outcome's limit", outcome(limited), false, true, false, "cancelled",
       engine::SCAN_STOPPED_FINAL, nullptr},
      {"limited with its reason", outcome(limited), false, false, false, "limited",
       "Scan incomplete: the window budget ran out. Some data was not examined.",
       "Scan reached its limit"},
      {"limited without a reason", outcome(limited_bare), false, false, false, "limited",
       "Scan incomplete: safety budget reached. Some data was not examined.",
       "Scan reached its limit"},
      {"skipped and unreadable", outcome(skipped), false, false, false, "partial",
       "Scan finished with incomplete coverage: 3 skipped items, 4096 unreadable bytes, 0 read "
       "errors.",
       "Scan finished with warnings"},
      {"incomplete coverage", outcome(early), false, false, false, "partial",
       "Scan finished with incomplete coverage: 0 skipped items, 0 unreadable bytes, 0 read "
       "errors.",
       "Scan finished with warnings"},
      {"a read error", outcome({}), false, false, true, "partial",
       "Scan finished with incomplete coverage: 0 skipped items, 0 unreadable bytes, 1 read "
       "errors.",
       "Scan finished with warnings"},
      {"clean", outcome({}), false, false, false, "completed", engine::SCAN_COMPLETED_FINAL,
       "Scan completed"},
  };
  const auto& texts = notification_translations().at("en");
  for (const FinalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHarness h;
    // Checks first that the session was reset before the scan ran. The lock is let go again before
    // the sink is used.
    h.run = [&](const engine::SourceSpec& spec, engine::ScanMode, const engine::ScanSettings&,
                const engine::ScanControlPtr& control, engine::ScanSink& sink) {
      {
        auto guard = lock_app(*h.app);
        EXPECT_EQ(h.app->state.state, "scanning");
        EXPECT_EQ(h.app->state.phase, "opening");
        EXPECT_EQ(h.app->scan_control, control);
      }
      auto shared = std::make_shared<const engine::SourceSpec>(spec);
      sink.publish(entry(1, shared));
      if (c.ceiling) {
        // The second reference makes the store shared, and it has to live until after the next
        // publish for that row to be refused. The store then still holds one row, so the found
        // count below is 1 for this case too.
        std::shared_ptr<kld::store::ResultStore> holder;
        {
          auto guard = lock_app(*h.app);
          holder = h.app->store;
        }
        sink.publish(entry(2, shared));
      }
      if (c.cancel) control->request_stop();
      // Counts one read as started and as failed, which reaches the final state as one error and
      // turns an otherwise completed scan into "partial".
      if (c.read_error) {
        control->count_read_started();
        control->count_read_failed();
      }
      return c.result(control);
    };
    // The final state is read straight after start returns, so the harness must have run the
    // worker to its end by then.
    auto started = h.start(quick_request());
    ASSERT_TRUE(started) << started.error();
    // The harness begins with session 0, and a fresh scan takes the next number.
    EXPECT_EQ(*started, 1u);
    auto guard = lock_app(*h.app);
    const engine::ScanState& s = h.app->state;
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.phase, "finished");
    EXPECT_EQ(s.found, 1u);
    EXPECT_EQ(s.available, 1u);
    EXPECT_EQ(s.errors, c.read_error ? 1u : 0u);
    EXPECT_EQ(s.speed, 0.0);
    // Full progress belongs to a completed scan alone; the other endings may show some progress or
    // none, but not 1.0.
    if (std::string(c.state) == "completed") {
      EXPECT_EQ(s.progress, 1.0);
    } else {
      EXPECT_NE(s.progress, std::optional<double>(1.0));
    }
    if (std::string(c.name) == "skipped and unreadable") {
      EXPECT_EQ(s.unreadable, "4096");
    }
    // The control slot is cleared at the end while the progress slot keeps the same control, which
    // finish() has put back to Proceed even after a cancel.
    EXPECT_EQ(h.app->scan_control, nullptr);
    ASSERT_NE(h.app->scan_progress_control, nullptr);
    EXPECT_EQ(h.app->scan_progress_control->state(), engine::RunState::Proceed);
    // The worker calls the notification step for a cancel as well; nothing is shown because of the
    // final state it passes.
    if (c.title == nullptr) {
      EXPECT_TRUE(h.display->shown.empty());
    } else {
      ASSERT_EQ(h.display->shown.size(), 1u);
      EXPECT_EQ(h.display->shown[0].title, c.title);
      // The expected body is made from the English template by replacing the seven characters of
      // "{found}" with the one published row.
      std::string body = texts.scan_body;
      body.replace(body.find("{found}"), 7, "1");
      EXPECT_EQ(h.display->shown[0].body, body);
    }
  }
}

// The scripted run itself moves the session number from 1 to 2 and then returns an error. The
// worker still carries 1, so it must drop the error without touching the state.
TEST(ScanWorker, ReplacedSessionWritesAndRaisesNothing) {
  ScanHarness h;
  engine::ScanState replaced;
  h.run = [&](const engine::SourceSpec&, engine::ScanMode, const engine::ScanSettings&,
              const engine::ScanControlPtr&, engine::ScanSink&) -> ScanRunResult {
    // A session reopened while the scan ran takes the next number.
    auto guard = lock_app(*h.app);
    h.app->state.session += 1;
    h.app->state.state = "completed";
    h.app->state.message = "Restored scan cache: /x.kldscan";
    // A copy of the whole state is kept, so the comparison afterwards catches a write to any of
    // its compared fields, not just to the message.
    replaced = h.app->state;
    return std::string("the source went away");
  };
  ASSERT_TRUE(h.start(quick_request()));
  auto guard = lock_app(*h.app);
  EXPECT_EQ(h.app->state, replaced);
  EXPECT_TRUE(h.display->shown.empty());
  // The slot of the replaced run is not the worker's to clear.
  EXPECT_NE(h.app->scan_control, nullptr);
}

// Runs the same successful scan with and without a row. Only the run with a row reaches the save,
// which the harness makes fail, and the failure has to show in both the cache state and the
// notification.
TEST(ScanWorker, AutomaticSaveOnlyWithRowsAndItsFailureIsAnnounced) {
  for (const bool with_rows : {false, true}) {
    SCOPED_TRACE(with_rows ? "rows" : "no rows");
    ScanHarness h;
    {
      auto guard = lock_app(*h.app);
      h.app->autosave = true;
      h.app->cache_folder = "/cache";
    }
    h.run = [&](const engine::SourceSpec& spec, engine::ScanMode, const engine::ScanSettings&,
                const engine::ScanControlPtr&, engine::ScanSink& sink) -> ScanRunResult {
      // A deleted file: a row a session cache may hold.
      auto row = entry(1, std::make_shared<const engine::SourceSpec>(spec));
      // Without this mark the row might not qualify for the cache, and the test would fail for a
      // reason other than the one it is about.
      row.candidate.deleted = true;
      if (with_rows) sink.publish(std::move(row));
      return ScanOutcome{};
    };
    ASSERT_TRUE(h.start(quick_request()));
    auto guard = lock_app(*h.app);
    // The count tells whether the save was attempted at all: once with a row, not at all without.
    EXPECT_EQ(h.folder_reservations, with_rows ? 1 : 0);
    // The worker raises cache_busy before it saves, so a failed save must also take it down.
    EXPECT_FALSE(h.app->state.cache_busy);
    // Without rows the state stays as the start set it, NotSaved, because the folder was accepted
    // and no save followed.
    EXPECT_EQ(h.app->state.cache_state,
              with_rows ? engine::CacheState::Failed : engine::CacheState::NotSaved);
    ASSERT_EQ(h.display->shown.size(), 1u);
    const auto& texts = notification_translations().at("en");
    const std::string& body = h.display->shown[0].body;
    EXPECT_EQ(body.find(texts.cache_failed) != std::string::npos, with_rows) << body;
    if (with_rows) {
      EXPECT_EQ(h.app->state.cache_status,
                "Cache not saved: no disk here. Results remain in RAM; choose safe storage and "
                "Save session.");
    }
  }
}

TEST(ScanWorker, FailedImageScanDisconnectsTheSession) {
  ScanHarness h;
  {
    auto guard = lock_app(*h.app);
    // The split descriptor makes the source an image with a descriptor. A plain error then
    // disconnects the session even for a fresh scan; the check of the error's wording applies to
    // continuations only.
    h.app->sources.at("image-1").spec.split = std::make_shared<const engine::SplitDescriptor>();
  }
  h.run = [](auto&&...) -> ScanRunResult { return std::string("segment 2 is missing"); };
  ASSERT_TRUE(h.start(quick_request()));
  auto guard = lock_app(*h.app);
  EXPECT_EQ(h.app->state.state, "failed");
  EXPECT_TRUE(h.app->source_identity_unavailable);
  // The run published nothing and no candidate is being read, so the worker has no reason to keep
  // the lease.
  EXPECT_FALSE(h.app->source_lease.has_value());
}

// Starts from a settled session full of leftovers and looks at the state from inside the scan,
// since the worker overwrites message and phase at the end.
TEST(ScanStart, FreshScanResetsTheSession) {
  ScanHarness h;
  settle_deep_session(h);
  {
    // Each of these belongs to the old session and must be gone once the new scan runs.
    auto guard = lock_app(*h.app);
    h.app->session_file = "/cache/old.kldscan";
    h.app->last_saved = "/cache/opened.kldscan";
    h.app->candidate_updates[3] = 1;
    h.app->pending_photo_update = PendingPhotoUpdate{"x", {}};
  }
  engine::ScanState seen;
  h.run = [&](auto&&...) -> ScanRunResult {
    auto guard = lock_app(*h.app);
    seen = h.app->state;
    EXPECT_EQ(h.app->store->size(), 0u);
    EXPECT_TRUE(h.app->candidate_updates.empty());
    EXPECT_FALSE(h.app->pending_photo_update);
    EXPECT_FALSE(h.app->session_file);
    EXPECT_FALSE(h.app->last_saved);
    EXPECT_TRUE(h.app->session_cache_name &&
                h.app->session_cache_name->starts_with("scan-image-1-"));
    return ScanOutcome{};
  };
  auto started = h.start(quick_request());
  ASSERT_TRUE(started) << started.error();
  // The settled session was number 5.
  EXPECT_EQ(*started, 6u);
  EXPECT_EQ(seen.session, 6u);
  EXPECT_EQ(seen.message, "Opening source read-only");
  EXPECT_EQ(seen.mode, "quick");
  EXPECT_TRUE(seen.formats.empty());
  EXPECT_EQ(seen.performance_profile, "balanced");
  // The settled session had revision 9; a fresh scan starts again from 0.
  EXPECT_EQ(seen.candidate_revision, 0u);
  EXPECT_EQ(seen.found, 0u);
  // Automatic saving is off until the settings say otherwise.
  EXPECT_EQ(seen.cache_state, engine::CacheState::Disabled);
  EXPECT_EQ(seen.cache_status, "Automatic cache save is disabled. Use Save session when finished.");
  ASSERT_EQ(h.settings_seen.size(), 1u);
  // A request without formats or profile must leave the settings equal to the defaults, including
  // no checkpoint and no reuse of metadata.
  EXPECT_EQ(h.settings_seen[0], engine::default_scan_settings());
  auto guard = lock_app(*h.app);
  // The slot claimed for the start must be free again after a successful start, not only after a
  // refusal.
  EXPECT_FALSE(h.app->source_operation);
}

// Covers how the autosave switch, the folder and the folder check together decide state and text.
// The state is taken during the scan, before the worker can change it.
TEST(ScanStart, CacheWarningAndCacheState) {
  struct Case {
    bool autosave;
    std::optional<std::string> folder;
    std::optional<std::string> refusal;
    engine::CacheState state;
    std::string status;
  };
  const std::string overlap =
      "Configured cache overlaps the source physical disk. Choose a different disk in Settings.";
  // The last row sets a refusal that must not appear: with no folder configured the location is
  // not checked, so the warning stays empty and the state is NotSaved.
  const std::vector<Case> cases = {
      {false, "/cache", std::nullopt, engine::CacheState::Disabled,
       "Automatic cache save is disabled. Use Save session when finished."},
      {true, "/cache", overlap, engine::CacheState::Failed, overlap},
      {true, "/cache", std::nullopt, engine::CacheState::NotSaved, ""},
      {true, std::nullopt, overlap, engine::CacheState::NotSaved, ""},
  };
  for (const Case& c : cases) {
    ScanHarness h;
    {
      auto guard = lock_app(*h.app);
      h.app->autosave = c.autosave;
      h.app->cache_folder = c.folder;
    }
    h.cache_refusal = c.refusal;
    engine::ScanState seen;
    h.run = [&](auto&&...) -> ScanRunResult {
      auto guard = lock_app(*h.app);
      seen = h.app->state;
      return ScanOutcome{};
    };
    ASSERT_TRUE(h.start(quick_request()));
    EXPECT_EQ(seen.cache_state, c.state);
    EXPECT_EQ(seen.cache_status, c.status);
  }
}

// Resumes session 5 and then starts a fresh scan, to show what the first keeps and the second
// drops. The request names neither format nor profile, so "jpeg" and "gentle" can come only from
// the session.
TEST(ScanStart, ContinuationKeepsTheSessionAndResumeTakesItsSettings) {
  ScanHarness h;
  settle_deep_session(h);
  {
    auto guard = lock_app(*h.app);
    // A resume without a checkpoint is refused; an empty one is enough here because the scan is
    // scripted.
    h.app->state.checkpoint.emplace();
  }
  engine::ScanState seen;
  std::size_t known = 0;
  std::vector<std::optional<std::uint64_t>> continued;
  h.run = [&](auto&&...) -> ScanRunResult {
    auto guard = lock_app(*h.app);
    seen = h.app->state;
    return ScanOutcome{};
  };
  // Stands in for the thread: it records what the payload carries and runs the worker inline, so
  // both starts are finished when they return.
  h.services->spawn = [&](ScanThreadPayload payload) {
    // Only the first payload is measured. The fresh scan that follows starts with an empty map,
    // which would overwrite the 2.
    if (continued.empty()) known = payload.known_candidates.size();
    continued.push_back(payload.continuation);
    scan_worker_finish(std::move(payload));
    return true;
  };
  ScanRequest r = continuation();
  r.resume_coverage = true;
  auto started = h.start(r);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 5u);
  EXPECT_EQ(known, 2u);
  EXPECT_EQ(seen.session, 5u);
  EXPECT_EQ(seen.candidate_revision, 9u);
  // The kept rows are counted before the scan has found anything.
  EXPECT_EQ(seen.found, 2u);
  EXPECT_EQ(seen.message, "Verifying original source; previous results retained");
  EXPECT_EQ(seen.formats, std::vector<std::string>{"jpeg"});
  EXPECT_EQ(seen.performance_profile, "gentle");
  ASSERT_EQ(h.settings_seen.size(), 1u);
  EXPECT_TRUE(h.settings_seen[0].checkpoint);
  // The continuation verified the SourceSpec of the stored rows, not the registry's.
  ASSERT_EQ(h.verified.size(), 1u);
  EXPECT_EQ(h.verified[0], verified_image());
  // The next fresh scan takes the number after the continued one.
  auto fresh = h.start(quick_request());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, 6u);
  // The payload names the continued session for the first start and carries no number for the
  // fresh one.
  EXPECT_EQ(continued, (std::vector<std::optional<std::uint64_t>>{5, std::nullopt}));
}

// Continues without resuming, the only path that can switch metadata reuse on. Each row changes
// one fact of a completed quick scan of an image and states whether reuse survives it.
TEST(ScanStart, ContinuationReusesTheMetadataOfACompletedQuickScanOnly) {
  struct Case {
    const char* name;
    std::function<void(AppStateInner&)> change;
    bool reuse;
  };
  // A finished run's phase is "finished" whatever its state; the state says
  // whether it completed.
  const std::vector<Case> cases = {
      {"quick, completed", [](AppStateInner&) {}, true},
      {"quick-check, completed", [](AppStateInner& a) { a.state.mode = "quick-check"; }, true},
      {"quick, partial", [](AppStateInner& a) { a.state.state = "partial"; }, false},
      {"quick, limited", [](AppStateInner& a) { a.state.state = "limited"; }, false},
      {"quick, cancelled", [](AppStateInner& a) { a.state.state = "cancelled"; }, false},
      {"deep, completed", [](AppStateInner& a) { a.state.mode = "deep"; }, false},
      {"a device, completed",
       [](AppStateInner& a) {
         // The continuation reads its spec from row 0, so the store is rebuilt with a device spec.
         // Changing the registry entry would have no effect on it.
         engine::SourceSpec device = verified_image();
         device.image = false;
         auto spec = std::make_shared<const engine::SourceSpec>(std::move(device));
         a.store = std::make_shared<kld::store::ResultStore>();
         a.store->append_candidate(entry(1, spec));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHarness h;
    settle_deep_session(h);
    {
      auto guard = lock_app(*h.app);
      // Set before the row's change runs, so that a row can still put another mode in its place.
      h.app->state.mode = "quick";
      c.change(*h.app);
      ASSERT_EQ(h.app->state.phase, "finished");
    }
    // The request asks for a deep scan; the quick mode that matters for reuse is that of the
    // finished session.
    auto started = h.start(continuation());
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(h.settings_seen.size(), 1u);
    EXPECT_EQ(h.settings_seen[0].reuse_metadata, c.reuse);
    // Reuse and a checkpoint come from separate branches, so a continuation that does not resume
    // carries no checkpoint.
    EXPECT_FALSE(h.settings_seen[0].checkpoint);
  }
}

// Each row breaks one rule of an otherwise acceptable start and expects its exact text. Afterwards
// the state, the row count and both control slots must be as they were before the request.
TEST(ScanStart, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ScanHarness&)> setup;
    ScanRequest request;
    std::string text;
  };
  const auto journal_row = [](ScanHarness& h) {
    auto guard = lock_app(*h.app);
    auto e = entry(3, (*h.app->store)[0].spec);
    // Only the evidence source is set, which alone must mark the row as a journal one. It is
    // appended last, so the search has to go past the ordinary rows to find it.
    e.candidate.evidence.source = zephrin::fs::EvidenceSource::Journal;
    h.app->store->append_candidate(std::move(e));
  };
  // Wraps a change to the app so that it runs under the lock, which keeps the table rows short.
  const auto with = [](auto change) {
    return [change](ScanHarness& h) {
      auto guard = lock_app(*h.app);
      change(*h.app);
    };
  };
  ScanRequest usn_continuation = continuation();
  usn_continuation.usn_journal = true;
  ScanRequest resume = continuation();
  resume.resume_coverage = true;
  // "very-deep" is a valid deep mode, so it passes the mode check and is refused only for
  // differing from the session's "deep".
  ScanRequest resume_other = continuation("very-deep");
  resume_other.resume_coverage = true;
  ScanRequest resume_fresh = quick_request();
  resume_fresh.resume_coverage = true;
  ScanRequest usn_deep = quick_request();
  usn_deep.mode = "deep";
  usn_deep.usn_journal = true;
  ScanRequest usn_volume = quick_request("volume-1");
  usn_volume.usn_journal = true;
  ScanRequest other_source = continuation();
  other_source.source_id = "volume-1";
  ScanRequest other_session = continuation();
  // The settled session is number 5, so 4 names one that is no longer there.
  other_session.continue_session = 4;
  ScanRequest bad_profile = quick_request();
  bad_profile.profile = "turbo";
  ScanRequest bad_mode = quick_request();
  // Mode names are matched with their case: "quick" is accepted and "Quick" is not.
  bad_mode.mode = "Quick";
  const std::string usn_text = "USN sessions require a fresh scan; continuation is not supported";
  const std::string select = "Select a connected scan session with results";
  const std::vector<Case> cases = {
      {"mode", nullptr, bad_mode, "Unknown scan mode"},
      {"profile", nullptr, bad_profile, "Unknown performance profile"},
      {"usn flag on an otherwise good continuation", nullptr, usn_continuation, usn_text},
      {"usn session", with([](AppStateInner& a) { a.state.usn_journal = true; }), continuation(),
       usn_text},
      {"journal row", journal_row, continuation(), usn_text},
      {"live rows", with([](AppStateInner& a) { a.live_candidate_count = 4; }), continuation(),
       select},
      {"disconnected", with([](AppStateInner& a) { a.source_identity_unavailable = true; }),
       continuation(), select},
      {"empty store",
       with([](AppStateInner& a) { a.store = std::make_shared<kld::store::ResultStore>(); }),
       continuation(), select},
      {"another session", nullptr, other_session, select},
      {"quick continuation", nullptr, continuation("quick-check"),
       "Continuation requires a Deep Scan mode"},
      {"no source", with([](AppStateInner& a) { a.state.source.reset(); }), continuation(),
       "Missing original source"},
      {"another source", nullptr, other_source, "Continuation must use the original source"},
      {"unverified rows", with([](AppStateInner& a) {
         // The spec exists but holds no fingerprint, so the refusal comes from the reconnect check
         // and not from the test for a missing spec, which has the same text.
         auto spec = std::make_shared<const engine::SourceSpec>();
         auto store = std::make_shared<kld::store::ResultStore>();
         store->append_candidate(entry(8, spec));
         a.store = store;
       }),
       continuation(), "Source identity was not verified. Start a new scan."},
      {"resume at another depth", nullptr, resume_other, "Resume requires the original scan depth"},
      {"resume without a window", nullptr, resume, "No completed scan window to resume"},
      {"resume of nothing", nullptr, resume_fresh, "Resume requires an existing session"},
      {"unknown source", nullptr, quick_request("image-9"),
       "Source is no longer available. Refresh the list."},
      {"usn deep", nullptr, usn_deep, "USN requires a fresh Quick Scan of a disk image"},
      {"usn volume", nullptr, usn_volume, "USN requires a fresh Quick Scan of a disk image"},
      {"usn virtual partition", with([](AppStateInner& a) {
         // The registry entry is changed because a fresh scan takes its spec from there.
         a.sources.at("image-1").spec.virtual_partition =
             std::make_shared<const engine::VirtualDescriptor>();
       }),
       [] {
         ScanRequest r = quick_request();
         r.usn_journal = true;
         return r;
       }(),
       "USN requires a fresh Quick Scan of a disk image"},
      {"verification", [](ScanHarness& h) { h.verify_refusal = "Source fingerprint changed"; },
       quick_request(), "Source fingerprint changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHarness h;
    settle_deep_session(h);
    // Rows given nullptr have an empty function and use the settled session as it is.
    if (c.setup) c.setup(h);
    engine::ScanState before;
    std::size_t rows = 0;
    {
      auto guard = lock_app(*h.app);
      // Taken after the row's own setup, so that only what the refused start does can make a
      // difference.
      before = h.app->state;
      rows = h.app->store->size();
    }
    auto started = h.start(c.request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.text);
    auto guard = lock_app(*h.app);
    EXPECT_EQ(h.app->state, before);
    EXPECT_EQ(h.app->store->size(), rows);
    EXPECT_EQ(h.app->scan_control, nullptr);
    EXPECT_FALSE(h.app->source_operation);
    // No settings were seen, so the scripted scan did not run.
    EXPECT_TRUE(h.settings_seen.empty());
  }
}

// Calls start_scan_session directly, because the test has to spoil the ticket between claiming it
// and using it.
TEST(ScanStart, ACancelledOrReplacedTicketIsRefused) {
  ScanHarness h;
  auto ticket = h.claim();
  ticket.control()->request_stop();
  auto refused =
      start_scan_session(h.app, quick_request(), std::move(ticket), h.handle(), h.services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Source verification cancelled");

  // The slot taken over by another claim.
  auto mine = h.claim();
  {
    auto guard = lock_app(*h.app);
    // Another control now sits in the slot, so the ticket no longer matches it although it was not
    // stopped itself.
    h.app->source_operation = engine::ScanControl::create();
  }
  auto other = start_scan_session(h.app, quick_request(), std::move(mine), h.handle(), h.services);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Source operation changed");
  EXPECT_TRUE(h.settings_seen.empty());
}

// Changes the session in the gap where the lock is free. The first checks have passed by then, so
// only the second look, after verification, can refuse.
TEST(ScanStart, SessionChangedDuringVerificationIsRefused) {
  ScanHarness h;
  h.services->verify = [&](engine::SourceSpec spec, const engine::DiskReservation*,
                           const engine::ScanControlPtr&)
      -> std::expected<std::pair<engine::SourceSpec, engine::DiskReservation>, std::string> {
    auto guard = lock_app(*h.app);
    // Any number other than the one at the time of the claim would do.
    h.app->state.session = 40;
    return std::pair{std::move(spec), engine::DiskReservation{}};
  };
  auto started = h.start(quick_request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Scan session changed");
  auto guard = lock_app(*h.app);
  // Still idle: the refusal comes before reset_session, so nothing of the new scan was written.
  EXPECT_EQ(h.app->state.state, "idle");
}

// Here the refusal comes after the reset, so unlike the earlier ones it cannot leave the old
// session in place. The new session must end as failed and not stay "scanning".
TEST(ScanStart, AThreadThatCannotStartLeavesTheSessionFailedNotBusy) {
  ScanHarness h;
  h.spawn_fails = true;
  auto started = h.start(quick_request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), FAILED_TO_SPAWN_THREAD);
  auto guard = lock_app(*h.app);
  EXPECT_EQ(h.app->scan_control, nullptr);
  // With the control slot cleared and the state final, another operation can begin.
  EXPECT_FALSE(app_busy(*h.app));
  EXPECT_EQ(h.app->state.state, "failed");
  EXPECT_EQ(h.app->state.phase, "finished");
  EXPECT_EQ(h.app->state.message, FAILED_TO_SPAWN_THREAD);
  ASSERT_NE(h.app->scan_progress_control, nullptr);
  // The control was finished even though no worker ran, so whoever reads the progress slot does
  // not find it stopped.
  EXPECT_EQ(h.app->scan_progress_control->state(), engine::RunState::Proceed);
}

}  // namespace
}  // namespace kld::app
