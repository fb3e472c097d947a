/*
 * Checks the gate's functions against tables of inputs, live run controls and a small fixture. The
 * text checks compare each input with an expected result, while the cancel test runs several calls
 * on one control, so their order matters. The evidence tests follow one path: begin arms the slot,
 * reads are counted on the run control, record copies the counters into the slot, and view turns
 * the slot into what the dialog sees. The fixture starts with facts that agree with its scan, so a
 * test changes one fact and watches the evidence disappear.
 */
#include "engine/storage/health_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kld::engine {
namespace {

using namespace std::chrono_literals;

TEST(HealthGate, RequestIds) {
  // Both sides of the length limit are here, 128 and 129 characters. The accented letter is two
  // UTF-8 bytes outside ASCII, so a locale-dependent letter test would be wrong for it.
  const std::pair<std::string, bool> cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"A", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"with_underscore", false},
      {"space here", false},
      {"caf\xC3\xA9", false},
      {"semi;colon", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_health_request_id(id), ok) << id;
}

// The largest accepted text is 2^64 - 1; the text one higher must be refused and not wrap to 0.
// "007" and "+7" name a number but would not print back as the same text.
TEST(HealthGate, RevisionTextsMustReadBackToThemselves) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"007", {}},
      {"+7", {}},
      {"+", {}},
      {"", {}},
      {"-1", {}},
      {"7 ", {}},
      {"18446744073709551616", {}},
      {"0x7", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_revision_text(text);
    if (want) {
      // Comparing the expected object itself, not its value, makes a returned error a plain
      // mismatch and avoids reading a value that is not there.
      EXPECT_EQ(got, *want) << text;
    } else {
      // The assert leaves the test here, because error() may be read only when no value is held.
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), HEALTH_SOURCE_CHANGED_TEXT);
    }
  }
}

TEST(HealthGate, ActiveJobStates) {
  for (const char* s : {"paused", "running", "stopping", "verifying"})
    EXPECT_TRUE(is_active_job_state(s)) << s;
  // A different case or a trailing space is enough to fail the match.
  for (const char* s : {"Running", "done", "failed", "", "running "})
    EXPECT_FALSE(is_active_job_state(s)) << s;
}

TEST(HealthGate, UnixMillisecondTexts) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms_text(system_clock::time_point{}), "0");
  EXPECT_EQ(unix_ms_text(system_clock::time_point{1766920000123ms}), "1766920000123");
  // One millisecond before the epoch has no text, so a caller never gets a negative number.
  EXPECT_EQ(unix_ms_text(system_clock::time_point{-1ms}), std::nullopt);
  const auto now = now_unix_ms_text();
  ASSERT_TRUE(now);
  // Millisecond counts have had 13 digits since 2001, so a shorter text would mean seconds or a
  // badly set clock.
  EXPECT_GE(now->size(), 13u);
}

TEST(HealthGate, CancelStopsOnlyTheRunningReadItNames) {
  auto control = ScanControl::create();
  const std::optional<RunningHealthRead> running = RunningHealthRead{"req-1", control};
  // The underscore makes the id malformed, which is an error. The well-formed ids below that match
  // nothing give the value false instead.
  auto bad = cancel_running_health_read(running, control, "req_1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), HEALTH_INVALID_REQUEST_TEXT);
  EXPECT_EQ(cancel_running_health_read(std::nullopt, control, "req-1"), false);
  EXPECT_EQ(cancel_running_health_read(running, control, "req-2"), false);
  // A read whose control no longer holds the source-operation slot.
  EXPECT_EQ(cancel_running_health_read(running, ScanControl::create(), "req-1"), false);
  // Must come before the accepted cancel: it proves that the refused calls above left the control
  // untouched.
  EXPECT_FALSE(control->is_stopped());
  EXPECT_EQ(cancel_running_health_read(running, control, "req-1"), true);
  EXPECT_TRUE(control->is_stopped());
  EXPECT_EQ(control->state(), RunState::Cancelled);
  // A read that has proceeded is not moved back.
  auto done = ScanControl::create();
  done->finish();
  // The answer is still true, since the id and the control match; only the finished state is kept.
  EXPECT_EQ(cancel_running_health_read(RunningHealthRead{"req-3", done}, done, "req-3"), true);
  EXPECT_EQ(done->state(), RunState::Proceed);
}

// A scan whose facts agree: generation 4, session 9, the same source id and the same control on
// both sides. Whatever a test changes is then the only reason for a different result.
struct Evidence {
  ScanReadEvidenceSlot slot;
  ScanControlPtr control = ScanControl::create();
  ScanStartFacts start{false, true, 4, true};
  ScanStateFacts facts;
  // The steady instant serves only for the age, the wall time only for the shown text, so the two
  // values need not be related.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{1000s};
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{5000ms};
  Evidence() {
    facts.inventory_generation = 4;
    facts.session = 9;
    facts.current_scan_control = control;
    facts.scan_source_id = "physical-8388608";
  }
  // The counts go in between arming and recording because record reads them from the control. A
  // failure is counted apart from the requests: 10 requests and 1 failure are shown as 10 and 1.
  void scan(std::uint64_t requests, std::uint64_t failures, std::optional<std::uint64_t> bytes) {
    begin_scan_read_evidence(slot, "physical-8388608", 4, 9, control, start);
    for (std::uint64_t i = 0; i < requests; ++i) control->count_read_started();
    for (std::uint64_t i = 0; i < failures; ++i) control->count_read_failed();
    record_scan_read_evidence(slot, control, bytes, facts, wall, t0);
  }
  // The default age of one second is well inside the 300 seconds, so a lost view cannot be put
  // down to staleness.
  ScanReadEvidenceView view(std::chrono::steady_clock::duration after = 1s) const {
    return view_scan_read_evidence(slot, "physical-8388608", facts, t0 + after);
  }
};

TEST(ScanReadEvidence, RiskOfAnObservedScan) {
  struct Case {
    std::uint64_t requests, failures;
    std::optional<std::uint64_t> unreadable;
    ReadErrorRisk risk;
  };
  // Either a failed read or unreadable bytes is enough for the error risk, even when the other is
  // zero or unknown. Finding no errors needs at least one request and a known byte count of zero.
  const Case cases[] = {
      {10, 0, 0, ReadErrorRisk::NoReadErrorsObserved},
      {10, 1, 0, ReadErrorRisk::ReadErrorsObserved},
      {10, 0, 512, ReadErrorRisk::ReadErrorsObserved},
      {10, 2, std::nullopt, ReadErrorRisk::ReadErrorsObserved},
      // Read without errors, but the unreadable count is unknown.
      {10, 0, std::nullopt, ReadErrorRisk::Unknown},
      {0, 0, 0, ReadErrorRisk::Unknown},
  };
  for (const auto& c : cases) {
    // A new fixture for each case brings a new control, so counts do not carry over.
    Evidence e;
    e.scan(c.requests, c.failures, c.unreadable);
    const auto v = e.view(1500ms);
    EXPECT_EQ(v.status, HealthObservationState::Observed);
    EXPECT_EQ(v.risk, c.risk) << c.requests << " " << c.failures;
    EXPECT_EQ(v.observed_at_ms, "5000");
    EXPECT_EQ(v.age_ms, 1500u);
    EXPECT_EQ(v.read_requests, std::to_string(c.requests));
    EXPECT_EQ(v.read_errors, std::to_string(c.failures));
    // An unknown count stays null and is not shown as "0".
    EXPECT_EQ(v.unreadable_bytes,
              c.unreadable ? std::optional(std::to_string(*c.unreadable)) : std::nullopt);
  }
}

TEST(ScanReadEvidence, FreshForFiveMinutes) {
  Evidence e;
  e.scan(10, 0, 0);
  // The limit itself is already stale: 299,900 ms is observed, 300,000 ms is not.
  EXPECT_EQ(e.view(299900ms).status, HealthObservationState::Observed);
  EXPECT_EQ(e.view(299900ms).age_ms, 299900u);
  const auto stale = e.view(300s);
  // A stale view keeps only its status; time, age and counters are null again.
  ScanReadEvidenceView want;
  want.status = HealthObservationState::Stale;
  EXPECT_EQ(stale, want);
  EXPECT_EQ(stale.risk, ReadErrorRisk::Unknown);
}

// Each condition that makes the evidence of the last scan not this source's
// now: nothing but "Unavailable" with every member null.
TEST(ScanReadEvidence, UnavailableUnlessTheCurrentScanOfThisSource) {
  struct Case {
    const char* name;
    std::function<void(Evidence&)> change;
  };
  const Case cases[] = {
      {"never scanned", [](Evidence& e) { e.slot = {}; }},
      {"armed only",
       [](Evidence& e) {
         // Arming again with the same control drops the observation already made.
         begin_scan_read_evidence(e.slot, "physical-8388608", 4, 9, e.control, e.start);
       }},
      {"another source asked", [](Evidence& e) { e.slot.source_id = "physical-1"; }},
      {"new listing", [](Evidence& e) { e.facts.inventory_generation = 5; }},
      {"new session", [](Evidence& e) { e.facts.session = 10; }},
      {"another scan control",
       [](Evidence& e) { e.facts.current_scan_control = ScanControl::create(); }},
      {"no scan control", [](Evidence& e) { e.facts.current_scan_control.reset(); }},
      {"scan of another source", [](Evidence& e) { e.facts.scan_source_id = "physical-2"; }},
      {"an operation recorded", [](Evidence& e) { e.facts.scan_records_operation = true; }},
      {"reopened session", [](Evidence& e) { e.facts.cached_session = true; }},
      {"unverified source", [](Evidence& e) { e.facts.source_unverified = true; }},
      {"refresh pending", [](Evidence& e) { e.facts.refresh_pending = true; }},
      {"a scan running", [](Evidence& e) { e.facts.scan_worker_running = true; }},
  };
  for (const auto& c : cases) {
    Evidence e;
    // The one failure gives the unchanged view a clear risk, so a condition that had no effect
    // would fail the comparison below.
    e.scan(10, 1, 0);
    c.change(e);
    EXPECT_EQ(e.view(), ScanReadEvidenceView{}) << c.name;
  }
}

TEST(ScanReadEvidence, ArmingAndRecordingConditions) {
  // Not armed: the listing moved on, is not published, is refreshing, or
  // does not hold the source.
  for (auto start : {ScanStartFacts{false, true, 5, true}, ScanStartFacts{false, false, 4, true},
                     ScanStartFacts{true, true, 4, true}, ScanStartFacts{false, true, 4, false}}) {
    Evidence e;
    e.start = start;
    e.scan(10, 0, 0);
    // Recording cannot revive a slot that was not armed: the scan ran to its end, yet the slot is
    // empty.
    EXPECT_EQ(e.slot.state, EvidenceSlotState::Empty);
  }
  // The end of another scan leaves the slot as it was.
  Evidence e;
  begin_scan_read_evidence(e.slot, "physical-8388608", 4, 9, e.control, e.start);
  record_scan_read_evidence(e.slot, ScanControl::create(), 0, e.facts, e.wall, e.t0);
  EXPECT_EQ(e.slot.state, EvidenceSlotState::Armed);
  // Even the right control does not complete the slot while the worker is still marked as running.
  e.facts.scan_worker_running = true;
  record_scan_read_evidence(e.slot, e.control, 0, e.facts, e.wall, e.t0);
  EXPECT_EQ(e.slot.state, EvidenceSlotState::Armed);
  // An unverified source, a reopened session or a refresh empties it.
  e.facts.scan_worker_running = false;
  e.facts.cached_session = true;
  record_scan_read_evidence(e.slot, e.control, 0, e.facts, e.wall, e.t0);
  EXPECT_EQ(e.slot.state, EvidenceSlotState::Empty);
  // Emptying also lets go of the run control.
  EXPECT_FALSE(e.slot.control);
  // A new scan's start forgets the last one's observation.
  Evidence again;
  again.scan(10, 0, 0);
  // Known, because the scan passed an unreadable count of 0 and not nullopt.
  ASSERT_EQ(again.slot.state, EvidenceSlotState::ObservedKnown);
  begin_scan_read_evidence(again.slot, "physical-8388608", 4, 9, ScanControl::create(),
                           again.start);
  EXPECT_EQ(again.slot.state, EvidenceSlotState::Armed);
  EXPECT_EQ(again.view(), ScanReadEvidenceView{});
}

}  // namespace
}  // namespace kld::engine
