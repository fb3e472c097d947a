/*
 * Drives live_scan_state with made-up clock values, so no test has to wait. Poll keeps the stored
 * state and the sample between calls, as a polling caller would, so the order of the calls within
 * a test matters. The cancelling test fills the inputs itself, because Poll::at sets no stop time.
 */
#include "engine/records/live_scan_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kld::engine {
namespace {

// The poll's live members over a stored state.
struct Poll {
  ScanState stored = [] {
    ScanState s;
    s.state = "scanning";
    return s;
  }();
  std::optional<ReadRateSample> sample;
  // An arbitrary fixed point; the tests depend on distances from it and not on the real clock.
  ScanClock::time_point start = ScanClock::time_point{} + std::chrono::hours(1);

  // Polls `seconds` after the start, with a request count of one per 512 bytes and a fixed error
  // count of 2.
  ScanState at(double seconds, std::uint64_t bytes, bool running = true) {
    LiveScanInputs in;
    in.scan_running = running;
    in.started = start;
    in.now = start + std::chrono::duration_cast<ScanClock::duration>(
                         std::chrono::duration<double>(seconds));
    in.reader = SourceReadCounters{bytes, bytes / 512, 2};
    return live_scan_state(stored, sample, in);
  }
};

TEST(LiveScanState, ElapsedSpeedAndReaderCounters) {
  Poll p;
  // 2.75 s is cut to 2 for elapsed, while the speed uses the full time: 5500 / 2.75 = 2000. The
  // requests are 5500 / 512 = 10 in whole numbers.
  auto s = p.at(2.75, 5'500);
  EXPECT_EQ(s.elapsed, 2u);
  EXPECT_DOUBLE_EQ(s.speed, 2000.0);
  EXPECT_EQ(s.bytes_read, "5500");
  EXPECT_EQ(s.read_requests, 10u);
  EXPECT_EQ(s.errors, 2u);
  // The first moments do not divide by (almost) zero.
  Poll early;
  // Times under 0.1 s count as 0.1 s, so both polls give 100 / 0.1 = 1000.
  EXPECT_DOUBLE_EQ(early.at(0.0, 100).speed, 1000.0);
  EXPECT_DOUBLE_EQ(early.at(0.05, 100).speed, 1000.0);
  // No running scan: both rates are 0.
  Poll idle;
  idle.stored.speed = 7;
  idle.stored.read_rate = 7;
  auto i = idle.at(3, 100, false);
  EXPECT_EQ(i.speed, 0.0);
  EXPECT_EQ(i.read_rate, 0.0);
  EXPECT_EQ(idle.stored.read_rate, 0.0);
}

TEST(LiveScanState, ReadRateIsSampledEveryFifthOfASecond) {
  Poll p;
  EXPECT_EQ(p.at(1.0, 1000).read_rate, 0.0);  // first reading: stored only
  ASSERT_TRUE(p.sample);
  EXPECT_EQ(p.sample->bytes, 1000u);
  EXPECT_EQ(p.at(1.1, 5000).read_rate, 0.0);  // too soon: previous rate kept
  EXPECT_EQ(p.sample->bytes, 1000u);
  // The baseline is still the reading at 1.0 s, so the rate is (3000 - 1000) / 0.5 = 4000.
  auto s = p.at(1.5, 3000);
  EXPECT_NEAR(s.read_rate, 4000.0, 1e-6);
  EXPECT_NEAR(p.stored.read_rate, 4000.0, 1e-6);
  EXPECT_NEAR(p.at(1.6, 9000).read_rate, 4000.0, 1e-6);  // kept
  EXPECT_EQ(p.at(1.8, 100).read_rate, 0.0);              // the count went down
  EXPECT_EQ(p.sample->bytes, 100u);
  // Any other state clears the rate and its sample.
  p.stored.state = "paused";
  EXPECT_EQ(p.at(2.0, 200).read_rate, 0.0);
  EXPECT_FALSE(p.sample);
  p.stored.state = "scanning";
  EXPECT_EQ(p.at(2.1, 300).read_rate, 0.0);
  EXPECT_TRUE(p.sample);
}

TEST(LiveScanState, CancellingKeepsElapsedAndWarnsAfterFiveSeconds) {
  Poll p;
  p.stored.state = "cancelling";
  p.stored.elapsed = 40;
  p.stored.message = "Stop requested.";
  LiveScanInputs in;
  in.scan_running = true;
  in.started = p.start;
  in.stop_requested = p.start + std::chrono::seconds(60);
  // 4.9 s after the stop request is cut to 4, one short of the 5 the notice needs. The poll at 65
  // s below reaches exactly 5.
  in.now = p.start + std::chrono::milliseconds(64'900);
  in.reader = SourceReadCounters{1000, 2, 0};
  auto s = live_scan_state(p.stored, p.sample, in);
  EXPECT_EQ(s.elapsed, 40u);
  EXPECT_EQ(s.message, "Stop requested.");
  EXPECT_EQ(s.speed, 0.0);
  EXPECT_EQ(s.read_rate, 0.0);
  in.now = p.start + std::chrono::seconds(65);
  s = live_scan_state(p.stored, p.sample, in);
  EXPECT_EQ(s.message, CANCEL_WAIT_TEXT);
  // The stored state keeps its own message.
  EXPECT_EQ(p.stored.message, "Stop requested.");
  in.recovering = true;
  in.source_blocked = true;
  in.source_verifying = true;
  in.recovery_progress = RecoveryProgress{"r", 1, 2};
  s = live_scan_state(p.stored, p.sample, in);
  EXPECT_TRUE(s.recovering && s.source_blocked && s.source_verifying);
  EXPECT_EQ(s.recovery_progress, (RecoveryProgress{"r", 1, 2}));
}

}  // namespace
}  // namespace kld::engine
