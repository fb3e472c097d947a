// The EXT evidence scan road on copies of real images: the settings it
// refuses, the control checkpoints, the one index it hands over, and the
// scan driver running the registered road through the live publisher.
#include "engine/ext/review/ext_evidence_scan.h"

#include <gtest/gtest.h>

#include "engine/ext/review/ext_lane_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::ExtLaneImage;

// Keeps what the scan hands over; optionally acts on one phase message.
class Recorder final : public ScanSink {
 public:
  // Runs inside publish, right after the phase is recorded, so a test can act on the control at an
  // exact point of the scan.
  std::function<void(const ScanProgress&)> on_progress;
  void publish(ScanProgressUpdate update) override {
    if (auto* p = std::get_if<ScanProgress>(&update)) {
      phases.emplace_back(p->phase + "|" + p->message);
      if (on_progress) on_progress(*p);
    } else if (auto* e = std::get_if<ExtEvidenceUpdate>(&update)) {
      evidence.push_back(e->index);
    } else {
      // Updates of other kinds are only counted, so a test can prove that nothing but phases and
      // the index was handed over.
      ++others;
    }
  }
  std::vector<std::string> phases;
  std::vector<std::shared_ptr<const ExtEvidenceIndex>> evidence;
  int others = 0;
};

// Gives these tests their own suite name; the temporary directory, copy and registered come from
// the base fixture.
class ExtEvidenceScan : public ExtLaneImage {};

// Each case changes one field of otherwise default settings, so the refusal can only come from
// that field.
TEST_F(ExtEvidenceScan, SettingsMustBeFreshMetadataOnly) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  using Change = std::function<void(ScanSettings&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"a format", [](ScanSettings& s) { s.formats = {"jpeg"}; }},
      {"profile fast", [](ScanSettings& s) { s.performance_profile = "fast"; }},
      {"a resume window", [](ScanSettings& s) { s.checkpoint = DeepCheckpoint{}; }},
      {"reused metadata", [](ScanSettings& s) { s.reuse_metadata = true; }},
      {"change journal", [](ScanSettings& s) { s.usn_journal = true; }},
  };
  for (const auto& [what, change] : cases) {
    // Fresh settings for each case keep one change from carrying over into the next.
    ScanSettings settings = default_scan_settings();
    change(settings);
    Recorder sink;
    auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, settings,
                                   ScanControl::create(), sink);
    // The assert ends the test before error() is read, which is not allowed on a result that holds
    // a value.
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), EXT_SCAN_NOT_FRESH) << what;
    // No phase may have been announced: the settings are judged before the scan says it is opening
    // the image.
    EXPECT_TRUE(sink.phases.empty()) << what;
  }
}

TEST_F(ExtEvidenceScan, ControlCheckpoints) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  // A control that is already paused at the call gets its own text, apart from a pause that
  // arrives once the scan has begun.
  auto paused = ScanControl::create();
  paused->pause();
  Recorder first;
  auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                                 paused, first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EXT_SCAN_CONTROL_NOT_ACTIVE);

  // Pausing at either phase must give the same refusal and no index. The metadata case matters
  // most: by then the opening checkpoint has been passed, so a later one has to notice the pause.
  for (const char* phase : {"opening", "metadata"}) {
    auto control = ScanControl::create();
    Recorder sink;
    // The callback refers to this iteration's control and phase. The sink is declared after the
    // control and so is destroyed before it.
    sink.on_progress = [&](const ScanProgress& p) {
      if (p.phase == phase) control->pause();
    };
    auto c = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                                   control, sink);
    ASSERT_FALSE(c) << phase;
    EXPECT_EQ(c.error(), EXT_SCAN_CANCELLED_OPENING) << phase;
    EXPECT_TRUE(sink.evidence.empty()) << phase;
  }
}

TEST_F(ExtEvidenceScan, PublishesOneIndexAndNoCandidate) {
  const SourceSpec spec = registered(copy("mbr-ext4.img"));
  auto control = ScanControl::create();
  Recorder sink;
  auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtPartition, 1}, default_scan_settings(),
                                 control, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      sink.phases,
      (std::vector<std::string>{
          "opening|Explicit EXT ordinary-image metadata scan",
          "metadata|Collecting bounded EXT metadata observations; no file content admission"}));
  // An assert and not an expect, because the lines below read element 0 of this vector.
  ASSERT_EQ(sink.evidence.size(), 1u);
  EXPECT_EQ(sink.others, 0);
  EXPECT_EQ(sink.evidence[0]->index.partition_index, 1u);
  // The base is kept as decimal text; 1048576 bytes is 1 MiB, the start of partition 1 in this
  // fixture.
  EXPECT_EQ(sink.evidence[0]->index.view_base, "1048576");
  EXPECT_EQ(r->limit_message, std::string(EXT_SCAN_NOTE));
  EXPECT_TRUE(r->limited);
  EXPECT_EQ(r->candidates, 0u);
  EXPECT_FALSE(r->stopped_early);  // this sink does not cancel

  // The table of this image has no entry 9, so the partition choice itself refuses. Reusing the
  // sink is fine, as its counts were checked above.
  auto bad = run_ext_evidence_scan(spec, {ScanModeCode::ExtPartition, 9}, default_scan_settings(),
                                   ScanControl::create(), sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EXT_PARTITION_UNAVAILABLE);
}

TEST_F(ExtEvidenceScan, DriverRunsTheRegisteredRoadAndThePublisherRefusesIt) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  // An environment on which register_ext_evidence_scan was not called has no road for this mode,
  // and the driver must say so in its own text.
  ScanEnvironment bare;
  Recorder sink;
  auto none = run_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                       ScanControl::create(), sink, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "EXT evidence scan is not available in this build");

  ScanEnvironment env;
  register_ext_evidence_scan(env);
  auto session = std::make_shared<LiveScanSession>();
  // The publisher below is built with the same session number, 1, that is set here.
  session->state.session = 1;
  session->state.state = "scanning";
  auto control = ScanControl::create();
  ScanProgressSink publisher(session, 1, control);
  auto r = run_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(), control,
                    publisher, env);
  ASSERT_TRUE(r) << r.error();
  // The publisher's refusal is not an error of the run. It shows as an early stop, a cancelled
  // control and a message in the session, while the result itself still holds a value.
  EXPECT_TRUE(r->stopped_early);
  EXPECT_EQ(control->state(), RunState::Cancelled);
  const auto guard = session->mutex.lock();
  EXPECT_EQ(session->state.message, EXT_EVIDENCE_NOT_ADMITTED);
  // An empty store confirms that the refused index left no candidate behind.
  EXPECT_EQ(session->store->size(), 0u);
}

}  // namespace
}  // namespace kld::engine::ext
