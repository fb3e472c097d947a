/*
 * Answers one poll by copying the stored state and overwriting its live members from the inputs.
 * The read rate and its sample outlive the call, which lets a poll that comes too soon repeat the
 * previous rate. That rate is kept up just while a scan runs in "scanning" with a reader;
 * otherwise both are cleared.
 */
#include "engine/records/live_scan_state.h"

#include <fmt/format.h>

#include <algorithm>

namespace kld::engine {

namespace {

double seconds_between(ScanClock::time_point from, ScanClock::time_point to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

}  // namespace

ScanState live_scan_state(ScanState& stored, std::optional<ReadRateSample>& sample,
                          const LiveScanInputs& in) {
  ScanState out = stored;
  const bool cancelling = out.state == "cancelling";
  bool sampling = false;
  if (in.scan_running) {
    const double secs = seconds_between(in.started, in.now);
    if (!cancelling) {
      out.elapsed = static_cast<std::uint64_t>(secs);
    } else if (in.stop_requested &&
               static_cast<std::uint64_t>(seconds_between(*in.stop_requested, in.now)) >= 5) {
      out.message = std::string(CANCEL_WAIT_TEXT);
    }
    if (in.reader) {
      const std::uint64_t bytes = in.reader->bytes_read;
      out.bytes_read = fmt::format("{}", bytes);
      out.read_requests = in.reader->read_requests;
      out.errors = in.reader->errors;
      // The first moments of a scan must not divide by (almost) zero.
      out.speed = cancelling ? 0.0 : static_cast<double>(bytes) / std::max(secs, 0.1);
      if (out.state == "scanning") {
        sampling = true;
        // The first reading sets the baseline and leaves the copied rate as it was.
        if (!sample) {
          sample = ReadRateSample{in.now, bytes};
        } else if (in.now - sample->at >= READ_RATE_INTERVAL) {
          // dt is at least 0.2 s here. A count that went down gives 0.0, because the unsigned
          // subtraction would wrap to a huge number.
          const double dt = seconds_between(sample->at, in.now);
          out.read_rate =
              bytes >= sample->bytes ? static_cast<double>(bytes - sample->bytes) / dt : 0.0;
          sample = ReadRateSample{in.now, bytes};
        }
      }
    }
  } else {
    out.speed = 0.0;
  }
  if (!sampling) {
    out.read_rate = 0.0;
    sample.reset();
  }
  // Must come after the reset above, so that a cleared rate is stored too and cannot return in a
  // later copy.
  stored.read_rate = out.read_rate;
  out.recovering = in.recovering;
  out.source_blocked = in.source_blocked;
  out.source_verifying = in.source_verifying;
  out.recovery_progress = in.recovery_progress;
  return out;
}

}  // namespace kld::engine
