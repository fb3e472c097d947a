/*
 * Exercises the gate that admits one EXT metadata read or preview at a time against a registered
 * raw image. A test builds a fresh application state, takes a ticket by opening a review or
 * resolving a bound one, and compares the shared fields source_operation, cache_busy,
 * ext_evidence_request and ext_review while the ticket lives and after it drops. The result of a
 * resolve owns the ticket, so the inner braces in the tests mark when the gate is given back. A
 * review must be bound while its opening ticket is alive, and it outlives that ticket.
 */
#include "app/command/ext_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kld::app {
namespace {

// Sixty-four hex characters, all of them letters, so the upper-case copy made in
// ReviewFoundBoundAndExpired really differs from it.
const std::string DIGEST = std::string(63, 'a') + "b";
const std::string UUID = "0f8c2a4e-3b1d-4c6e-9a7f-5d2e8b1c4a90";

// The baseline that is_ordinary_raw_image_source accepts; IdentifierRules changes one field of a
// copy at a time to get its refusals.
engine::SourceSpec raw_spec(const std::string& path) {
  engine::SourceSpec s;
  s.path = path;
  s.image = true;
  return s;
}

// Writes straight into the source map without the lock, before any command runs on the state. The
// row's image flag is set apart from the spec's, so a test can register a source whose row and
// spec disagree.
void register_source(AppStateInner& app, const std::string& id, engine::SourceSpec spec,
                     bool image_row = true) {
  RegisteredSource r;
  r.row.id = id;
  r.row.image = image_row;
  r.spec = std::move(spec);
  app.sources[id] = std::move(r);
}

AppState app_with_image() {
  AppState app = app_state_new();
  register_source(*app, "image-1", raw_spec("/images/disk.img"));
  return app;
}

// A review bound through the gate as the opening command's body binds it.
void bind_review(const AppState& app, const std::string& request,
                 const std::string& digest = DIGEST) {
  // The ticket lives to the end of this function, so the bind happens inside the running operation
  // and the gate is free again when the caller goes on. A failed ASSERT leaves this helper only,
  // not the calling test.
  auto opened = resolve_ext_review_source(app, "image-1", request);
  ASSERT_TRUE(opened) << opened.error();
  auto evidence = std::make_shared<const ExtEvidence>(
      ExtEvidence{opened->spec, digest, std::nullopt});
  // The binding must name the source and request the ticket was opened for and the digest inside
  // the evidence. The request id then becomes the review's id.
  ASSERT_TRUE(bind_ext_review(opened->ticket, "image-1", {"image-1", request, digest}, evidence));
}

TEST(ExtGate, IdentifierRules) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Sixty-four characters pass and 65 fail. The last case is one accented letter as two UTF-8
  // bytes, which is refused although it is a letter.
  for (const Case& c : {Case{UUID, true}, Case{"a", true}, Case{std::string(64, 'Z'), true},
                        Case{std::string(65, 'a'), false}, Case{"", false},
                        Case{"a_b", false}, Case{"a:b", false}, Case{"a b", false},
                        Case{"\xc3\xa9", false}})
    EXPECT_EQ(valid_ext_request_id(c.id), c.ok) << c.id;
  // Both letter cases are hex here, the length is exactly 64, and "g" is the first letter past the
  // hex range.
  EXPECT_TRUE(valid_ext_digest(std::string(64, 'F')));
  EXPECT_TRUE(valid_ext_digest(DIGEST));
  EXPECT_FALSE(valid_ext_digest(std::string(63, 'a')));
  EXPECT_FALSE(valid_ext_digest(std::string(65, 'a')));
  EXPECT_FALSE(valid_ext_digest(std::string(63, 'a') + "g"));

  const engine::SourceSpec raw = raw_spec("/i.img");
  engine::SourceSpec volume = raw;
  volume.volume = true;
  engine::SourceSpec not_image = raw;
  not_image.image = false;
  engine::SourceSpec managed = raw;
  managed.mapped_acquisition_digest = engine::Digest32{};
  struct SourceCase {
    std::string id;
    // Points at the specs declared above, which outlive the loop.
    const engine::SourceSpec* spec;
    bool ok;
  };
  // Up to 20 digits may follow "image-". Twenty nines exceed the largest unsigned 64-bit number,
  // so the rule limits the digit count and does not ask that the value fit.
  for (const SourceCase& c :
       {SourceCase{"image-1", &raw, true}, SourceCase{"image-" + std::string(20, '9'), &raw, true},
        SourceCase{"image-" + std::string(21, '9'), &raw, false}, SourceCase{"image-", &raw, false},
        SourceCase{"image-1a", &raw, false}, SourceCase{"partition-1", &raw, false},
        SourceCase{"disk-1", &raw, false}, SourceCase{"image-2", &volume, false},
        SourceCase{"image-2", &not_image, false}, SourceCase{"image-2", &managed, false}})
    EXPECT_EQ(is_ordinary_raw_image_source(c.id, *c.spec), c.ok) << c.id;
}

TEST(ExtGate, OpeningAdmitsOneOperationAndReleasesItOnDrop) {
  AppState app = app_with_image();
  // The spec alone would qualify; the row that says it is no image is what gets this source
  // refused.
  register_source(*app, "image-2", raw_spec("/images/two.img"), /*image_row=*/false);
  EXPECT_EQ(resolve_ext_review_source(app, "image-9", UUID).error(),
            "EXT review source unavailable");
  EXPECT_EQ(resolve_ext_review_source(app, "image-2", UUID).error(),
            "EXT metadata review requires a registered ordinary RAW image");
  EXPECT_EQ(resolve_ext_review_source(app, "image-1", "bad_id").error(),
            "Invalid or active EXT metadata request");
  // The three refusals above must leave the slot and the busy mark untouched, or the next opening
  // would be turned away.
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->state.cache_busy);
  {
    auto first = resolve_ext_review_source(app, "image-1", UUID);
    ASSERT_TRUE(first) << first.error();
    // The slot holds the same control as the ticket, which is what ties the running operation to
    // this ticket.
    EXPECT_EQ(app->source_operation, first->ticket.control());
    EXPECT_TRUE(app->state.cache_busy);
    ASSERT_TRUE(app->ext_evidence_request);
    EXPECT_EQ(app->ext_evidence_request->request, UUID);
    // Two EXT commands at once: the second is refused while the first runs.
    EXPECT_EQ(resolve_ext_review_source(app, "image-1", "second").error(),
              "Invalid or active EXT metadata request");
    // Declared after `first`, so the lock is given back before the ticket drops at the closing
    // brace.
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(check_ext_operation_current(first->ticket, *app));
  }
  // The ticket's drop freed the slot, the busy mark and the request.
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->state.cache_busy);
  EXPECT_FALSE(app->ext_evidence_request);
  // The id refused a moment ago is accepted now: a refusal does not use up an id.
  EXPECT_TRUE(resolve_ext_review_source(app, "image-1", "second"));
}

AcquisitionJob job_in(const char* state) {
  AcquisitionJob job;
  job.status.state = state;
  return job;
}

TEST(ExtGate, BusyApplicationRefuses) {
  struct Case {
    const char* what;
    void (*make_busy)(AppStateInner&);
    bool admitted;
  };
  // Each row makes a fresh state busy in one way. A paused acquisition still blocks, while a
  // finished job that is merely present does not.
  const Case cases[] = {
      {"scan", [](AppStateInner& a) { a.scan_control = engine::ScanControl::create(); }, false},
      {"recovery", [](AppStateInner& a) { a.candidate_work = true; }, false},
      {"reads", [](AppStateInner& a) { a.candidate_reads = 1; }, false},
      {"cache", [](AppStateInner& a) { a.state.cache_busy = true; }, false},
      {"source operation",
       [](AppStateInner& a) { a.source_operation = engine::ScanControl::create(); }, false},
      {"acquisition paused",
       [](AppStateInner& a) { a.acquisition_job = job_in("paused"); },
       false},
      {"acquisition verifying",
       [](AppStateInner& a) {
         a.acquisition_job = job_in("verifying");
       },
       false},
      {"acquisition finished",
       [](AppStateInner& a) {
         a.acquisition_job = job_in("finished");
       },
       true},
  };
  for (const Case& c : cases) {
    AppState app = app_with_image();
    c.make_busy(*app);
    auto r = resolve_ext_review_source(app, "image-1", UUID);
    EXPECT_EQ(bool(r), c.admitted) << c.what;
    if (r) continue;
    // A taken source slot has its own text; the other causes share one.
    EXPECT_EQ(r.error(), std::string(c.what) == "source operation"
                             ? "Source verification is already running"
                             : "Wait for the current operation to finish")
        << c.what;
    EXPECT_FALSE(app->ext_evidence_request) << c.what;
  }
}

TEST(ExtGate, ReviewFoundBoundAndExpired) {
  AppState app = app_with_image();
  bind_review(app, "review-1");
  ASSERT_TRUE(app->ext_review);
  EXPECT_EQ(app->ext_review->review_id, "review-1");

  std::string upper = DIGEST;
  // The cast matters because std::toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string source, review, digest, request, error;  // error empty: found
  };
  // Malformed input is told apart from a well-formed triple that matches no review, which reads as
  // expired. The 27-character source is one longer than "image-" with 20 digits. A preview may not
  // reuse its review's id as its own request.
  const std::vector<Case> cases = {
      {"image-1", "review-1", DIGEST, "p-1", ""},
      {"image-1", "review-1", upper, "p-2", ""},
      {"image-1", "review-1", std::string(63, 'a'), "p", "Invalid EXT review digest"},
      {"image-1", "review-1", DIGEST, "review-1", "Invalid EXT preview request"},
      {"image-1", std::string(65, 'r'), DIGEST, "p", "Invalid EXT preview request"},
      {"image-1", "review_1", DIGEST, "p", "Invalid EXT preview request"},
      {"image-1", "review-1", DIGEST, "p:1", "Invalid EXT preview request"},
      {std::string(27, 'i'), "review-1", DIGEST, "p", "Invalid EXT preview request"},
      {"image-1", "review-2", DIGEST, "p", "EXT preview review expired; read metadata again"},
      {"image-2", "review-1", DIGEST, "p", "EXT preview review expired; read metadata again"},
      {"image-1", "review-1", std::string(64, 'c'), "p",
       "EXT preview review expired; read metadata again"},
  };
  for (const Case& c : cases) {
    // The ticket in `r` drops at the end of each turn, so the second found case is not refused as
    // a second running operation.
    auto r = resolve_ext_review(app, c.source, c.review, c.digest, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(confirm_ext_review(r->ticket, *r));
    } else {
      EXPECT_EQ(r ? std::string("<found>") : r.error(), c.error) << c.review << " " << c.request;
    }
  }
  // The selection is checked first.
  EXPECT_EQ(check_and_resolve_ext_review(app, "image-1", "review-1", {DIGEST, "row"}, "p").error(),
            "EXT preview refused: invalid evidence selection");

  // A review of an earlier scan session is never found again.
  app->state.session += 1;
  // Source, review and digest are those of the first found case; only the session moved.
  EXPECT_EQ(resolve_ext_review(app, "image-1", "review-1", DIGEST, "p").error(),
            "EXT preview review expired; read metadata again");
}

TEST(ExtGate, SecondReadEndsTheFirstReviewEvenWhenItFails) {
  AppState app = app_with_image();
  bind_review(app, "review-1");
  {
    auto second = resolve_ext_review_source(app, "image-1", "review-2");
    ASSERT_TRUE(second);
    // The earlier review goes when the new read is admitted, not when it binds, so a failed read
    // cannot bring it back.
    EXPECT_FALSE(app->ext_review);
  }  // its body failed: no bind, the ticket dropped
  EXPECT_FALSE(app->ext_review);
  EXPECT_EQ(resolve_ext_review(app, "image-1", "review-1", DIGEST, "p").error(),
            "EXT preview review expired; read metadata again");
}

TEST(ExtGate, BindAndConfirmRefuseWhatChanged) {
  AppState app = app_with_image();
  auto evidence = std::make_shared<const ExtEvidence>(
      ExtEvidence{raw_spec("/images/disk.img"), DIGEST, std::nullopt});
  {
    auto r = resolve_ext_review_source(app, "image-1", "r1");
    ASSERT_TRUE(r);
    EXPECT_EQ(bind_ext_review(r->ticket, "image-1", {"image-1", "other", DIGEST}, evidence).error(),
              "EXT metadata review binding changed");
    // A well-formed digest, but not the one in the evidence.
    EXPECT_EQ(bind_ext_review(r->ticket, "image-1", {"image-1", "r1", std::string(64, 'c')},
                              evidence)
                  .error(),
              "EXT metadata review binding changed");
    app->state.session += 1;
    // The binding is right this time, so the refusal can come only from the session. The refused
    // binds before it left the ticket usable.
    EXPECT_EQ(bind_ext_review(r->ticket, "image-1", {"image-1", "r1", DIGEST}, evidence).error(),
              "EXT metadata review session changed");
    EXPECT_FALSE(app->ext_review);
  }
  {
    // Opened after the session moved on, so the missing source is the one thing left to refuse.
    auto r = resolve_ext_review_source(app, "image-1", "r2");
    ASSERT_TRUE(r);
    app->sources.erase("image-1");
    EXPECT_EQ(bind_ext_review(r->ticket, "image-1", {"image-1", "r2", DIGEST}, evidence).error(),
              "EXT metadata review binding changed");
  }
  // Dropping a ticket frees the slot even though the session or the source changed under it.
  EXPECT_FALSE(app->source_operation);
}

TEST(ExtGate, CancelAndDiscard) {
  AppState app = app_with_image();
  bind_review(app, "review-1");
  EXPECT_EQ(cancel_ext_evidence(app, "a_b").error(), "Invalid EXT metadata request");
  EXPECT_EQ(discard_ext_evidence(app, std::string(65, 'a')).error(),
            "Invalid EXT metadata request");
  // A well-formed id that is not running answers false, not an error; the comparison holds only if
  // the result has a value.
  EXPECT_EQ(cancel_ext_evidence(app, "nothing-runs"), false);
  {
    auto r = resolve_ext_review(app, "image-1", "review-1", DIGEST, "p-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(cancel_ext_evidence(app, "p-2"), false);
    EXPECT_FALSE(r->ticket.control()->is_stopped());
    // Discarding while an EXT operation runs keeps the review.
    EXPECT_EQ(discard_ext_evidence(app, "review-1"), false);
    EXPECT_TRUE(app->ext_review);
    // A cancel only stops the control. The slot stays taken until the ticket drops, and the
    // confirm is where the operation learns of it.
    EXPECT_EQ(cancel_ext_evidence(app, "p-1"), true);
    EXPECT_TRUE(r->ticket.control()->is_stopped());
    EXPECT_EQ(confirm_ext_review(r->ticket, *r).error(), "Source verification cancelled");
  }
  EXPECT_FALSE(app->source_operation);
  EXPECT_FALSE(app->ext_evidence_request);
  EXPECT_EQ(discard_ext_evidence(app, "review-2"), false);
  EXPECT_EQ(discard_ext_evidence(app, "review-1"), true);
  EXPECT_FALSE(app->ext_review);
  // Discarding twice is no error; the second call finds nothing and answers false.
  EXPECT_EQ(discard_ext_evidence(app, "review-1"), false);
}

}  // namespace
}  // namespace kld::app
