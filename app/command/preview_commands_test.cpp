// The preview pane's commands over stand-in builders: their refusals in
// order, the cache-only and policy answers while a scan runs, the pacing on
// an injected clock, one foreground read at a time with the preview winning
// the lane, cancels that win over finished work, inspections that put the
// row back only in their session, and marks released on every way out.
#include "app/command/preview_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "app/command/command_bench_test_support.h"
#include "app/command/command_errors.h"
#include "app/shell/thumbnail_cache.h"
#include "engine/preview/candidate_photo.h"

namespace kld::app {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::id_of;
using testing::Latch;
using testing::refused;
using testing::row_entry;
using testing::start;

// A wired dispatcher over an app state with three rows, and builders that return canned results.
// The builders capture `this`, so a bench has to outlive every command it starts: a test that
// holds a builder opens the latch and collects the reply before the bench goes. `d` is declared
// last and therefore destroyed first, before the members the builders reach.
struct Bench {
  AppState app = app_state_new();
  std::shared_ptr<PreviewServices> sv = std::make_shared<PreviewServices>();
  // Counts builder runs, which lets a test prove that a refusal or a cached answer reached no
  // builder. Atomic, because a held builder blocks on another thread while the test goes on
  // issuing commands.
  std::atomic<int> reads{0};
  // Moves only through advance(), so pacing limits can be checked to the millisecond without
  // sleeping.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::mutex clock_mutex;
  // Set, a step waits on it (once).
  std::shared_ptr<Latch> hold;
  // Makes the next step throw. The step clears it as it reads it, so a repeat of the same command
  // succeeds.
  bool throw_next = false;
  std::atomic<bool> raw_tool{true};
  std::unique_ptr<Dispatcher> d;

  Bench() {
    {
      // Session 3 is the one the argument helpers below name. Ids 1, 2 and 3 land at store indexes
      // 0, 1 and 2, which later tests use directly.
      auto guard = lock_app(*app);
      app->state.session = 3;
      app->store->append_candidate(row_entry(1, "a.jpg"));
      app->store->append_candidate(row_entry(2, "b.png"));
      app->store->append_candidate(row_entry(3, "c.txt", "Documents"));
    }
    sv->preview = [this](const PreviewServices::Entry& e, bool binary, bool salvage,
                         const PreviewServices::Gate&) {
      // The kind in the reply tells which path was asked for; binary takes precedence over
      // salvage.
      return step(e, binary ? "hex" : salvage ? "salvage" : "image");
    };
    sv->thumbnail = [this](const PreviewServices::Entry& e, std::uint32_t px,
                           const PreviewServices::Gate&) {
      // The size goes into the kind, so a reply shows which cached size answered, as in
      // "thumb256".
      return step(e, fmt::format("thumb{}", px));
    };
    sv->inspect = [this](const PreviewServices::Entry& e, const PreviewServices::Gate&)
        -> std::expected<engine::InspectionReport, std::string> {
      auto got = step(e, "inspect");
      if (!got) return std::unexpected(got.error());
      engine::InspectionReport r;
      r.inspection.signature = "checked " + e.row.name;
      r.entry = e;
      // The changed detail marks the returned entry: finding it in the store later proves that the
      // command wrote the row back.
      r.entry.row.detail = "re-read";
      return r;
    };
    sv->compare = [this](const PreviewServices::Entry& a, const PreviewServices::Entry& b,
                         const PreviewServices::Gate&)
        -> std::expected<engine::CandidateComparison, std::string> {
      auto got = step(a, "compare");
      if (!got) return std::unexpected(got.error());
      engine::CandidateComparison c;
      c.result = a.row.id == b.row.id ? "Identical" : "Different";
      return c;
    };
    sv->photo =
        [this](const PreviewServices::Entry& e,
               const PreviewServices::Gate&) -> std::expected<engine::PhotoMetadata, std::string> {
      auto got = step(e, "photo");
      if (!got) return std::unexpected(got.error());
      // Tested after the step, so a failing photo still counts as a read.
      if (e.row.name.starts_with("bad"))
        return std::unexpected(std::string(engine::PHOTO_UNAVAILABLE));
      // The step fills the photo only for rows of kind Photos, so this dereference relies on the
      // command passing no other kind. The date is set here and not in the step, which tells a
      // batch result from a preview's.
      engine::PhotoMetadata photo = *got->photo;
      photo.date_taken = "2024-05-06T07:08:09";
      return photo;
    };
    sv->raw = [this](const PreviewServices::Entry& e, const PreviewServices::Gate&) {
      // Does not go through step(), so `hold` and `throw_next` have no effect on RAW validation
      // and the read has to be counted here.
      reads += 1;
      return engine::RawValidation{e.row.id, e.row.name, engine::raw_unverified_result("stand-in")};
    };
    sv->raw_available = [this] { return raw_tool.load(); };
    sv->now = [this] {
      std::lock_guard lock(clock_mutex);
      return clock;
    };
    d = std::make_unique<Dispatcher>(CommandContext{app, nullptr, nullptr, nullptr});
    wire_preview_commands(*d, sv);
  }

  // Shared body of the builders other than `raw`: it counts the read, waits on the latch, throws
  // if told to, then builds. Counting first includes reads that fail. Taking the latch out of
  // `hold` means that one builder blocks and the next passes. `hold` and `throw_next` are plain
  // members, so set them only while no builder is running.
  std::expected<engine::CandidatePreview, std::string> step(const PreviewServices::Entry& e,
                                                            std::string kind) {
    reads += 1;
    if (auto latch = std::exchange(hold, nullptr)) latch->enter();
    if (std::exchange(throw_next, false)) throw std::runtime_error("builder fault");
    engine::CandidatePreview p;
    p.kind = std::move(kind);
    p.mime = "image/png";
    p.data = "D" + e.row.name;
    if (e.row.kind == "Photos") {
      engine::PhotoMetadata photo;
      photo.status = "ok";
      photo.source = "EXIF";
      photo.model = "X100";
      p.photo = photo;
    }
    return p;
  }

  void advance(std::chrono::milliseconds ms) {
    std::lock_guard lock(clock_mutex);
    clock += ms;
  }
  // Puts a scan control in place along with the state text. Passing "paused" still creates the
  // control, so a paused scan remains a scan to commands that need an idle session.
  void scan_running(std::string state = "scanning") {
    auto guard = lock_app(*app);
    app->scan_control = engine::ScanControl::create();
    app->state.state = std::move(state);
    app->state.phase = "search";
  }
  // Runs `f` under the app lock. The plain `auto` return type yields a value even where `f` gives
  // a reference, and that value is made before the guard is released.
  template <class F>
  auto locked(F&& f) {
    auto guard = lock_app(*app);
    return f(*app);
  }
  CommandReply run(std::string_view name, const std::string& args) { return call(*d, name, args); }
};

// `extra` is pasted in after the binary field, so it has to start with a comma, as in
// `,"cacheOnly":true`.
std::string preview_args(const std::string& id, const std::string& extra = "") {
  return R"({"session":3,"id":")" + id + R"(","binary":false)" + extra + "}";
}
std::string thumb_args(const std::string& id, int px = 160, const std::string& policy = "balanced",
                       const std::string& request = "t1") {
  return fmt::format(R"({{"session":3,"id":"{}","pixels":{},"policy":"{}","cacheMb":64,)"
                     R"("request":"{}"}})",
                     id, px, policy, request);
}
// False for a refusal, even if its text contains the words looked for.
bool has(const CommandReply& r, std::string_view text) {
  return r.ok && r.text.find(text) != std::string::npos;
}

TEST(PreviewCmd, RefusalsComeInOrderAndReadNothing) {
  Bench b;
  const std::string r128(128, 'r'), r129(129, 'r');
  struct Case {
    const char* command;
    std::string args;
    std::string_view text;
  };
  // The second case has both a wrong session and an unknown id. The session text comes back, so
  // the session is compared before the id is looked up. 129 bytes is one over the request id
  // limit, and 300 is not an accepted pixel size.
  const Case cases[] = {
      {"preview_candidate", preview_args(id_of(1), R"(,"request":")" + r129 + "\""),
       INVALID_PREVIEW_REQUEST},
      {"preview_candidate", R"({"session":4,"id":"x","binary":false})", "Scan session changed"},
      {"preview_candidate", preview_args("unknown"), FILE_NOT_IN_SESSION},
      {"thumbnail_candidate", thumb_args(id_of(1), 300), INVALID_THUMBNAIL_OPTIONS},
      {"thumbnail_candidate", thumb_args(id_of(1), 160, "fast"), INVALID_THUMBNAIL_OPTIONS},
      {"thumbnail_candidate", thumb_args(id_of(1), 160, "balanced", r129),
       INVALID_THUMBNAIL_OPTIONS},
      {"thumbnail_candidate", thumb_args("unknown"), FILE_NOT_IN_SESSION},
  };
  for (const Case& c : cases) EXPECT_EQ(b.run(c.command, c.args), refused(c.text)) << c.args;
  EXPECT_EQ(b.reads, 0);
  // 128 bytes pass.
  EXPECT_TRUE(
      has(b.run("preview_candidate", preview_args(id_of(1), R"(,"request":")" + r128 + "\"")),
          R"("kind":"image")"));
  EXPECT_TRUE(has(b.run("thumbnail_candidate", thumb_args(id_of(1), 512, "off", r128)),
                  R"("kind":"thumb512")"));
  // Set after the two successful reads. The ids and options are still valid, so the flag alone
  // causes the refusals, and the count stays at 2.
  b.locked([](AppStateInner& s) { s.source_identity_unavailable = true; });
  EXPECT_EQ(b.run("preview_candidate", preview_args(id_of(1))),
            refused(SOURCE_IDENTITY_UNAVAILABLE));
  EXPECT_EQ(b.run("thumbnail_candidate", thumb_args(id_of(1))),
            refused(SOURCE_IDENTITY_UNAVAILABLE));
  EXPECT_EQ(b.reads, 2);
}

TEST(PreviewCmd, DuringAScanOnlyTheCacheAnswersCacheOnlyAndOffPolicies) {
  Bench b;
  // Two sizes cached before the scan; the preview answers the larger.
  ASSERT_TRUE(b.run("thumbnail_candidate", thumb_args(id_of(1), 160)).ok);
  ASSERT_TRUE(b.run("thumbnail_candidate", thumb_args(id_of(1), 256)).ok);
  b.scan_running();
  // Two by now, one for each cached size. The refusals, nulls and cached replies that follow must
  // not raise it.
  const int before = b.reads;
  const CommandReply cached =
      b.run("preview_candidate", preview_args(id_of(1), R"(,"cacheOnly":true)"));
  EXPECT_TRUE(has(cached, R"("kind":"thumb256")")) << cached.text;
  EXPECT_TRUE(has(cached, R"("note":" Cached thumbnail; full preview has not been read."})"))
      << cached.text;
  // A cached thumbnail can stand in for an image preview but not for a hex or salvage view, so
  // these are refused although row 1 is cached.
  EXPECT_EQ(b.run("preview_candidate",
                  R"({"session":3,"id":")" + id_of(1) + R"(","binary":true,"cacheOnly":true})"),
            refused(NOT_IN_RAM_CACHE));
  EXPECT_EQ(
      b.run("preview_candidate", preview_args(id_of(1), R"(,"salvage":true,"cacheOnly":true)")),
      refused(NOT_IN_RAM_CACHE));
  EXPECT_EQ(b.run("preview_candidate", preview_args(id_of(2), R"(,"cacheOnly":true)")),
            refused(NOT_IN_RAM_CACHE));
  for (const char* policy : {"off", "cache"}) {
    // Both policies still hand out what is cached. A miss answers a successful null, not a
    // refusal.
    EXPECT_TRUE(has(b.run("thumbnail_candidate", thumb_args(id_of(1), 160, policy)),
                    R"("kind":"thumb160")"));
    EXPECT_EQ(b.run("thumbnail_candidate", thumb_args(id_of(2), 160, policy)),
              CommandReply::value("null"));
  }
  EXPECT_EQ(b.reads, before);  // nothing was read
  // Without a scan cacheOnly changes nothing: the preview is read.
  b.locked([](AppStateInner& s) { s.scan_control.reset(); });
  EXPECT_TRUE(has(b.run("preview_candidate", preview_args(id_of(2), R"(,"cacheOnly":true)")),
                  R"("kind":"image")"));
}

TEST(PreviewCmd, ThumbnailsArePacedByPolicyOnTheInjectedClock) {
  struct Case {
    const char* policy;
    std::string state;
    std::chrono::milliseconds after;
    bool read;
  };
  // Pairs one millisecond apart fix the limits: during a scan, interactive waits 350 ms after the
  // last thumbnail and balanced 1500 ms, and reaching the limit is enough. At 349 ms the second
  // interactive request is refused, at 350 ms it reads. A paused scan imposes no wait, even at 0
  // ms.
  const Case cases[] = {
      {"interactive", "scanning", 349ms, false}, {"interactive", "scanning", 350ms, true},
      {"balanced", "scanning", 1499ms, false},   {"balanced", "scanning", 1500ms, true},
      {"balanced", "paused", 0ms, true},         {"interactive", "paused", 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}ms", c.policy, c.state, c.after.count()));
    // A new bench for each case, so neither the cache nor the time of the last thumbnail carries
    // over.
    Bench b;
    b.scan_running(c.state);
    // No pacing before the first thumbnail ends.
    ASSERT_TRUE(has(b.run("thumbnail_candidate", thumb_args(id_of(1), 160, c.policy)), "thumb160"));
    b.advance(c.after);
    // Row 2 is not cached yet, so answering this request needs a real read.
    const CommandReply second = b.run("thumbnail_candidate", thumb_args(id_of(2), 160, c.policy));
    if (c.read) {
      EXPECT_TRUE(has(second, "thumb160")) << second.text;
    } else {
      EXPECT_EQ(second, refused(PREVIEW_LANE_BUSY));
    }
  }
}

TEST(PreviewCmd, ASecondThumbnailIsAnsweredFromTheCache) {
  Bench b;
  const CommandReply first = b.run("thumbnail_candidate", thumb_args(id_of(1)));
  ASSERT_TRUE(first.ok) << first.text;
  // The whole reply has to match, and the read count shows that the builder did not run again. The
  // cache tells sizes apart, so 512 misses below where 160 hit.
  EXPECT_EQ(b.run("thumbnail_candidate", thumb_args(id_of(1))), first);
  EXPECT_EQ(b.reads, 1);
  // Another size is another read.
  EXPECT_TRUE(has(b.run("thumbnail_candidate", thumb_args(id_of(1), 512)), "thumb512"));
  EXPECT_EQ(b.reads, 2);
}

// The latch stops the builder midway, the cancel arrives, and the builder then still returns a
// good result. The command has to look at the cancel after the builder ends, or it would publish
// the photo or cache the thumbnail.
TEST(PreviewCmd, ACancelAfterTheWorkWinsAndNothingIsKept) {
  Bench b;
  // A preview without request id is "selected", and cancelled by it.
  b.hold = std::make_shared<Latch>();
  // Keeps a second reference, because the step moves `hold` out and leaves the member empty before
  // the test calls open().
  auto latch = b.hold;
  auto preview = start(*b.d, "preview_candidate", preview_args(id_of(1)));
  // Cancel only once the builder has been entered. Earlier, the request may not be registered yet
  // and the cancel would pass it by.
  latch->wait_entered();
  // A cancel answers null whether or not the id matches, so the refusal of the preview below is
  // what shows that "selected" hit.
  EXPECT_EQ(b.run("cancel_thumbnail", R"({"session":3,"request":"other"})"),
            CommandReply::value("null"));
  EXPECT_EQ(b.run("cancel_thumbnail", R"({"session":3,"request":"selected"})"),
            CommandReply::value("null"));
  latch->open();
  EXPECT_EQ(preview.get(), refused(PREVIEW_CANCELLED_TEXT));
  // Its photo was not published.
  EXPECT_FALSE(
      b.locked([](AppStateInner& s) { return static_cast<bool>((*s.store)[0].row.photo); }));

  b.hold = std::make_shared<Latch>();
  latch = b.hold;
  auto thumb = start(*b.d, "thumbnail_candidate", thumb_args(id_of(1), 160, "balanced", "t9"));
  latch->wait_entered();
  EXPECT_EQ(b.run("cancel_thumbnail", R"({"session":3,"request":"t9"})"),
            CommandReply::value("null"));
  latch->open();
  EXPECT_EQ(thumb.get(), refused(THUMBNAIL_CANCELLED));
  EXPECT_FALSE(
      b.locked([](AppStateInner& s) { return s.thumbnail_cache.contains(id_of(1), 160); }));
  // Cancelled reads must hand back their count, otherwise a photo batch, which is refused while
  // the count is not zero, would stay locked out.
  EXPECT_EQ(b.locked([](AppStateInner& s) { return s.candidate_reads; }), 0u);
}

TEST(PreviewCmd, APreviewCancelsTheThumbnailInTheLane) {
  Bench b;
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto thumb = start(*b.d, "thumbnail_candidate", thumb_args(id_of(1)));
  latch->wait_entered();
  // This preview is refused, yet it leaves a cancel on the thumbnail in progress. The lane stays
  // busy until that builder returns, so the caller has to retry.
  EXPECT_EQ(b.run("preview_candidate", preview_args(id_of(2))), refused(PREVIEW_LANE_BUSY));
  EXPECT_EQ(b.run("thumbnail_candidate", thumb_args(id_of(2))), refused(PREVIEW_LANE_BUSY));
  latch->open();
  EXPECT_EQ(thumb.get(), refused(THUMBNAIL_CANCELLED));
  // The retry wins.
  EXPECT_TRUE(has(b.run("preview_candidate", preview_args(id_of(2))), R"("kind":"image")"));
}

TEST(PreviewCmd, AThrowingBuilderReleasesItsMarks) {
  Bench b;
  // The batch needs force: the repeated preview has by then stored a photo on row 1, and an
  // unforced batch would answer that record without reaching the builder that throws.
  for (const auto& [command, args] :
       {std::pair{"preview_candidate", preview_args(id_of(1))},
        std::pair{"thumbnail_candidate", thumb_args(id_of(1))},
        std::pair{"inspect_candidate", R"({"session":3,"id":")" + id_of(1) + "\"}"},
        std::pair{"compare_candidates",
                  R"({"session":3,"first":")" + id_of(1) + R"(","second":")" + id_of(2) + "\"}"},
        std::pair{"extract_photo_batch",
                  R"({"session":3,"ids":[")" + id_of(1) + R"("],"force":true,"expected":null})"}}) {
    SCOPED_TRACE(command);
    b.throw_next = true;
    const CommandReply failed = b.run(command, args);
    EXPECT_FALSE(failed.ok);
    // The number after "task" is not fixed by the test, so only the two ends of the text are
    // compared.
    EXPECT_TRUE(failed.text.starts_with("task ") &&
                failed.text.ends_with(R"( failed: "builder fault")"))
        << failed.text;
    // The read count, both request marks and the batch flag have to be cleared on the error path
    // as well. The repeat of the command below checks that nothing still blocks it.
    b.locked([](AppStateInner& s) {
      EXPECT_EQ(s.candidate_reads, 0u);
      EXPECT_FALSE(s.preview_request);
      EXPECT_FALSE(s.thumbnail_request);
      EXPECT_FALSE(s.candidate_work);
    });
    EXPECT_TRUE(b.run(command, args).ok);
  }
}

TEST(PreviewCmd, PhotoMetadataIsPublishedUnlessAskedNotTo) {
  Bench b;
  ASSERT_TRUE(b.run("preview_candidate", preview_args(id_of(1), R"(,"publishPhoto":false)")).ok);
  EXPECT_FALSE(
      b.locked([](AppStateInner& s) { return static_cast<bool>((*s.store)[0].row.photo); }));
  ASSERT_TRUE(b.run("preview_candidate", preview_args(id_of(1))).ok);
  b.locked([](AppStateInner& s) {
    ASSERT_TRUE((*s.store)[0].row.photo);
    EXPECT_EQ((*s.store)[0].row.photo->model, "X100");
    // One, not two: the preview that was told not to publish did not raise the revision.
    EXPECT_EQ(s.state.candidate_revision, 1u);
  });
}

// An inspection waits its turn. Unlike a preview or a comparison it does not cancel the thumbnail
// that holds the lane, and even a paused scan refuses it.
TEST(InspectCmd, NeedsAnIdleSessionAndLeavesTheThumbnailAlone) {
  Bench b;
  const std::string args = R"({"session":3,"id":")" + id_of(1) + "\"}";
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto thumb = start(*b.d, "thumbnail_candidate", thumb_args(id_of(2)));
  latch->wait_entered();
  EXPECT_EQ(b.run("inspect_candidate", args), refused(WAIT_OR_RECONNECT));
  latch->open();
  EXPECT_TRUE(thumb.get().ok);  // not cancelled
  EXPECT_EQ(b.run("inspect_candidate", R"({"session":3,"id":"nope"})"),
            refused(CANDIDATE_NOT_AVAILABLE));
  b.scan_running("paused");
  EXPECT_EQ(b.run("inspect_candidate", args), refused(WAIT_OR_RECONNECT));
}

TEST(InspectCmd, TheRowIsRefreshedOnlyInItsSession) {
  Bench b;
  const std::string args = R"({"session":3,"id":")" + id_of(1) + "\"}";
  const CommandReply report = b.run("inspect_candidate", args);
  EXPECT_TRUE(has(report, R"("signature":"checked a.jpg")")) << report.text;
  b.locked([](AppStateInner& s) {
    EXPECT_EQ((*s.store)[0].row.detail, "re-read");
    EXPECT_EQ(s.state.candidate_revision, 1u);
  });
  // The session replaced while the inspection reads: its report, no change.
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto late = start(*b.d, "inspect_candidate", R"({"session":3,"id":")" + id_of(2) + "\"}");
  latch->wait_entered();
  // Changes the session while the builder is held, so the command took its entry under session 3
  // and finishes under session 4. The caller still gets the report, but row 2 keeps its empty
  // detail and the revision stays at 1.
  b.locked([](AppStateInner& s) { s.state.session = 4; });
  latch->open();
  EXPECT_TRUE(has(late.get(), R"("signature":"checked b.png")"));
  b.locked([](AppStateInner& s) {
    EXPECT_EQ((*s.store)[1].row.detail, "");
    EXPECT_EQ(s.state.candidate_revision, 1u);
  });
}

TEST(CompareCmd, NeedsAPausedScanAndAFreeLane) {
  Bench b;
  auto args = [](const std::string& first, const std::string& second) {
    return R"({"session":3,"first":")" + first + R"(","second":")" + second + "\"}";
  };
  // The same id twice is allowed here, unlike in the batch commands, and no scan has to exist.
  EXPECT_TRUE(
      has(b.run("compare_candidates", args(id_of(1), id_of(1))), R"("result":"Identical")"));
  EXPECT_EQ(b.run("compare_candidates", args("x", id_of(1))), refused(FIRST_CANDIDATE_UNAVAILABLE));
  EXPECT_EQ(b.run("compare_candidates", args(id_of(1), "x")),
            refused(SECOND_CANDIDATE_UNAVAILABLE));
  b.scan_running();
  EXPECT_EQ(b.run("compare_candidates", args(id_of(1), id_of(2))), refused(PAUSE_BEFORE_COMPARING));
  // Only the text changes and the control stays: a paused scan admits comparisons, though it
  // refuses inspections.
  b.locked([](AppStateInner& s) { s.state.state = "paused"; });
  EXPECT_TRUE(
      has(b.run("compare_candidates", args(id_of(1), id_of(2))), R"("result":"Different")"));
  // A thumbnail in the lane gives way.
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto thumb = start(*b.d, "thumbnail_candidate", thumb_args(id_of(2)));
  latch->wait_entered();
  EXPECT_EQ(b.run("compare_candidates", args(id_of(1), id_of(2))), refused(PREVIEW_LANE_BUSY));
  latch->open();
  EXPECT_EQ(thumb.get(), refused(THUMBNAIL_CANCELLED));
}

// The length test decides on the comma: `out` is just "[" before the first id, so size 1 adds
// none, and the ids a and b become ["a","b"]. Ids are not escaped.
std::string ids_json(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id + "\"";
  return out + "]";
}

// Adds rows for the batch commands. Ids 10 to 25 are sixteen photos, exactly one full batch. With
// the three base rows, the bad one, the three at 40 to 42 and the kept one, the store holds 24.
// The append order matters, since replies are checked in store order.
struct BatchBench : Bench {
  BatchBench() {
    auto guard = lock_app(*app);
    for (std::uint64_t n = 10; n < 26; ++n)
      app->store->append_candidate(row_entry(n, fmt::format("p{}.jpg", n)));
    app->store->append_candidate(row_entry(30, "bad.jpg"));
    app->store->append_candidate(row_entry(40, "shot.NEF.partial", "RAW"));
    app->store->append_candidate(row_entry(41, "scan.tif", "Photos"));
    app->store->append_candidate(row_entry(42, "d.dng", "RAW"));
    // Carries a model that the step does not produce, so a reply shows whether the stored record
    // or a new read was used.
    auto stored = row_entry(50, "kept.jpg");
    engine::PhotoMetadata photo;
    photo.status = "ok";
    photo.source = "EXIF";
    photo.model = "stored";
    stored.row.photo = std::make_shared<const engine::PhotoMetadata>(photo);
    app->store->append_candidate(std::move(stored));
  }
  std::string photo_args(const std::vector<std::string>& ids, bool force = false) {
    return fmt::format(R"({{"session":3,"ids":{},"force":{},"expected":null}})", ids_json(ids),
                       force);
  }
  std::string raw_args(const std::vector<std::string>& ids) {
    return fmt::format(R"({{"session":3,"ids":{},"expected":null}})", ids_json(ids));
  }
};

std::vector<std::string> photo_ids(std::uint64_t first, std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(id_of(first + i));
  return ids;
}

TEST(PhotoBatchCmd, AdmissionTexts) {
  BatchBench b;
  std::vector<std::string> seventeen = photo_ids(10, 16);
  // The seventeenth id is a valid, distinct photo, so the count is the only thing wrong.
  seventeen.push_back(id_of(50));
  struct Case {
    std::string what;
    std::vector<std::string> ids;
    std::string_view text;
  };
  const Case cases[] = {
      {"none", {}, "Select 1\u201316 photos per metadata batch"},
      {"17 ids", seventeen, "Select 1\u201316 photos per metadata batch"},
      {"duplicate", {id_of(10), id_of(10)}, PHOTO_SELECTION_UNAVAILABLE},
      {"not a photo", {id_of(10), id_of(3)}, PHOTO_SELECTION_UNAVAILABLE},
      {"unknown", {"nope"}, PHOTO_SELECTION_UNAVAILABLE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(b.run("extract_photo_batch", b.photo_args(c.ids)), refused(c.text)) << c.what;
  // Stands for a foreground read in progress, without starting one.
  b.locked([](AppStateInner& s) { s.candidate_reads = 1; });
  EXPECT_EQ(b.run("extract_photo_batch", b.photo_args({id_of(10)})), refused(PHOTO_BATCH_BUSY));
  b.locked([](AppStateInner& s) {
    // Back to zero, so that the source operation is the only obstacle left for the next refusal.
    s.candidate_reads = 0;
    ASSERT_TRUE(engine::new_source_operation(s.source_operation));
  });
  EXPECT_EQ(b.run("extract_photo_batch", b.photo_args({id_of(10)})),
            refused(SOURCE_IDENTITY_BEING_VERIFIED));
  EXPECT_EQ(b.reads, 0);
  b.locked([](AppStateInner& s) { s.source_operation.reset(); });
  // Sixteen pass.
  EXPECT_TRUE(b.run("extract_photo_batch", b.photo_args(photo_ids(10, 16))).ok);
  EXPECT_EQ(b.reads, 16);
  EXPECT_FALSE(b.locked([](AppStateInner& s) { return s.candidate_work; }));
}

TEST(PhotoBatchCmd, PublishesOneStampAndReadsOnlyWhatIsMissing) {
  BatchBench b;
  // Asked in the order 50, 30, 11 but answered as 11, 30, 50. The unreadable photo becomes an
  // error on its own row and does not fail the batch.
  const CommandReply reply =
      b.run("extract_photo_batch", b.photo_args({id_of(50), id_of(30), id_of(11)}));
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(b.reads, 2);  // the stored record is answered as it is
  // Rows in store order, the same stamp on each: the session one revision up.
  const std::string stamp = R"("published_stamp":{"session":3,"revision":1,"count":24})";
  EXPECT_TRUE(reply.text.starts_with(R"([{"id":")" + id_of(11) + R"(","photo":{)")) << reply.text;
  EXPECT_NE(reply.text.find(R"("error":"Photo metadata unavailable for this candidate",)" + stamp),
            std::string::npos)
      << reply.text;
  EXPECT_NE(reply.text.find(R"("model":"stored")"), std::string::npos);
  std::size_t stamps = 0;
  // Counts the stamp's occurrences; stepping one character on from each hit keeps find from
  // returning the same one again.
  for (std::size_t at = 0; (at = reply.text.find(stamp, at)) != std::string::npos; ++at) ++stamps;
  EXPECT_EQ(stamps, 3u);
  // This date comes from the photo builder alone, so the record found in the store is the batch's.
  b.locked([](AppStateInner& s) {
    const auto index = s.store->lookup_candidate_id(id_of(11));
    ASSERT_TRUE(index && (*s.store)[*index].row.photo);
    EXPECT_EQ((*s.store)[*index].row.photo->date_taken, "2024-05-06T07:08:09");
  });
  // Forced, the stored row is read again.
  ASSERT_TRUE(b.run("extract_photo_batch", b.photo_args({id_of(50)}, true)).ok);
  EXPECT_EQ(b.reads, 3);
}

TEST(PhotoBatchCmd, ASessionChangedDuringTheBatchPublishesNothing) {
  BatchBench b;
  b.hold = std::make_shared<Latch>();
  auto latch = b.hold;
  auto batch = start(*b.d, "extract_photo_batch", b.photo_args({id_of(12)}));
  latch->wait_entered();
  // The batch flag keeps foreground reads out meanwhile.
  EXPECT_EQ(b.run("inspect_candidate", R"({"session":3,"id":")" + id_of(1) + "\"}"),
            refused(WAIT_OR_RECONNECT));
  b.locked([](AppStateInner& s) { s.state.session = 4; });
  latch->open();
  // Unlike a single inspection, which still delivers its report, the whole batch is refused,
  // although the builder finished its row.
  EXPECT_EQ(batch.get(), refused("Scan session changed"));
  b.locked([](AppStateInner& s) {
    EXPECT_FALSE(s.candidate_work);
    EXPECT_FALSE((*s.store)[*s.store->lookup_candidate_id(id_of(12))].row.photo);
  });
}

TEST(RawBatchCmd, OnlyRawNamesOfTheSessionAreValidated) {
  BatchBench b;
  // The same id 129 times: the count text comes back and not the one for duplicates, so the count
  // is checked first.
  std::vector<std::string> many(129, id_of(40));
  struct Case {
    std::string what;
    std::vector<std::string> ids;
    std::string_view text;
  };
  const Case cases[] = {
      {"129 ids", many, "Select 1\u2013128 RAW files per validation pass"},
      {"none", {}, "Select 1\u2013128 RAW files per validation pass"},
      {"a .jpg", {id_of(40), id_of(10)}, RAW_SELECTION_UNAVAILABLE},
      {"a .tif", {id_of(41)}, RAW_SELECTION_UNAVAILABLE},
      {"duplicate", {id_of(40), id_of(40)}, RAW_SELECTION_UNAVAILABLE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(b.run("validate_raw_files", b.raw_args(c.ids)), refused(c.text)) << c.what;
  // Asked as 42, 40 and answered in store order, 40 first. The extra suffix after .NEF does not
  // keep the row out.
  const CommandReply reply = b.run("validate_raw_files", b.raw_args({id_of(42), id_of(40)}));
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_TRUE(
      reply.text.starts_with(R"([{"id":")" + id_of(40) +
                             R"(","name":"shot.NEF.partial","decode":{"status":"RAW Unverified")"))
      << reply.text;
  EXPECT_EQ(b.reads, 2);
  // Availability is asked again for a later command, so clearing the flag after a successful pass
  // is enough to get the refusal.
  b.raw_tool = false;
  EXPECT_EQ(
      b.run("validate_raw_files", b.raw_args({id_of(40)})),
      refused("LibRaw sidecar unavailable; keep KldRawProbe + libraw.so beside the executable"));
  b.raw_tool = true;
  // A paused scan blocks validation too, as it does inspections. The count stays at 2, since
  // neither refusal ran a builder.
  b.scan_running("paused");
  EXPECT_EQ(b.run("validate_raw_files", b.raw_args({id_of(40)})), refused(RAW_BATCH_BUSY));
  EXPECT_EQ(b.reads, 2);
}

}  // namespace
}  // namespace kld::app
