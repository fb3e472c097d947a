// The answer to a scan-state poll: a copy of the stored state whose live
// members (elapsed time, throughput, recent read rate, reader counters and
// the application's flags) are computed at the moment of the poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/records/scan_state.h"

namespace kld::engine {

using ScanClock = std::chrono::steady_clock;

// The last reading the recent read rate was measured from.
struct ReadRateSample {
  ScanClock::time_point at;
  std::uint64_t bytes = 0;
};

struct SourceReadCounters {
  std::uint64_t bytes_read = 0;
  std::uint64_t read_requests = 0;
  std::uint64_t errors = 0;
};

struct LiveScanInputs {
  bool scan_running = false;
  ScanClock::time_point now;
  ScanClock::time_point started;
  std::optional<ScanClock::time_point> stop_requested;
  // Present while the scan's source reader exists.
  std::optional<SourceReadCounters> reader;
  bool recovering = false;
  bool source_blocked = false;
  bool source_verifying = false;
  std::optional<RecoveryProgress> recovery_progress;
};

inline constexpr std::string_view CANCEL_WAIT_TEXT =
    "Waiting for the scan worker to release pending reads. Linux storage drivers may delay "
    "cancellation.";
// A rate is measured over at least this long; sooner polls keep the last one.
inline constexpr std::chrono::milliseconds READ_RATE_INTERVAL{200};

// Computes the poll's copy. The new read rate and its sample are written back
// into `stored` and `sample` (the caller holds the state's lock).
ScanState live_scan_state(ScanState& stored, std::optional<ReadRateSample>& sample,
                          const LiveScanInputs& in);

}  // namespace kld::engine
