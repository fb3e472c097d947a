// What a scan that ran to its end hands back, and the final state and
// message the driver tool and the shell show for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kld::engine {

struct ScanOutcome {
  // Why coverage stopped short; a later limit replaces an earlier text.
  std::optional<std::string> limit_message;
  // Unreadable metadata entries, and volumes that did not open or have no
  // metadata walk (quick modes).
  std::uint64_t skipped_items = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t candidates = 0;  // published by this scan
  bool limited = false;
  // The control was cancelled, or stopped without proceed, at the end.
  bool stopped_early = false;
  bool operator==(const ScanOutcome&) const = default;
};

inline constexpr const char* CANDIDATE_CEILING_FINAL =
    "Candidate safety ceiling reached; existing results retained.";
inline constexpr const char* SCAN_STOPPED_FINAL =
    "Scan stopped. Results found so far are available.";
inline constexpr const char* SCAN_COMPLETED_FINAL = "Scan completed.";

struct ScanFinalState {
  std::string state;  // "completed", "partial", "limited", "cancelled" or "failed"
  std::string message;
  std::optional<double> progress;  // 1 for a completed scan, else left as it was
  bool operator==(const ScanFinalState&) const = default;
};

// What the scan's run looked like when run_scan returned.
struct ScanEnding {
  bool limit_flag = false;         // the publisher refused a candidate
  bool control_cancelled = false;  // the run control's state is cancelled
  std::uint64_t read_errors = 0;   // the run control's failed reads
};

// The first that holds: the publisher's limit ("limited"), a cancelled
// control ("cancelled"), the outcome's limit ("limited" with its message or
// "safety budget reached"), full coverage ("completed"), else "partial" with
// the skipped items, unreadable bytes and read errors. An error is "failed"
// with its text, or "cancelled" when the control was cancelled.
ScanFinalState scan_final_state(const std::expected<ScanOutcome, std::string>& result,
                                const ScanEnding& ending);

}  // namespace kld::engine
