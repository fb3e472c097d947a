/*
 * Checks scan_final_state over one table: each row pairs a scan result, either an outcome or an
 * error text, with the ending flags and the exact state, message and progress expected. Rows with
 * two causes at once fix the precedence: a cancel beats an error and a limit met by the scan, the
 * publisher's limit beats a cancel on a successful result, and an error without a cancel is
 * reported in its own words. Only the clean row has a progress value.
 */
#include "engine/records/scan_outcome.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

struct FinalCase {
  const char* what;
  std::expected<ScanOutcome, std::string> result;
  ScanEnding ending;
  ScanFinalState want;
};

ScanOutcome outcome(std::uint64_t skipped, std::uint64_t unreadable, bool stopped = false) {
  ScanOutcome o;
  o.skipped_items = skipped;
  o.unreadable_bytes = unreadable;
  o.stopped_early = stopped;
  return o;
}

TEST(ScanFinalState, MapsEveryEndingInItsOrder) {
  ScanOutcome limited = outcome(0, 0);
  limited.limited = true;
  limited.limit_message = "Available RAM/commit reserve below 2 GiB";
  // Three skipped items alone would make the state partial. With the limit flag set, limited is
  // expected instead, and the unset note brings in the fallback wording about the safety budget.
  ScanOutcome limited_silent = outcome(3, 0);
  limited_silent.limited = true;
  const std::string partial_text =
      "Scan finished with incomplete coverage: 2 skipped items, 0 unreadable bytes, 0 read "
      "errors.";
  const FinalCase cases[] = {
      {"clean", outcome(0, 0), {}, {"completed", "Scan completed.", 1.0}},
      {"skipped volume", outcome(2, 0), {}, {"partial", partial_text, std::nullopt}},
      {"read errors only",
       outcome(0, 0),
       {false, false, 5},
       {"partial",
        "Scan finished with incomplete coverage: 0 skipped items, 0 unreadable bytes, 5 read "
        "errors.",
        std::nullopt}},
      {"stopped without a cancel",
       outcome(0, 0, true),
       {},
       {"partial",
        "Scan finished with incomplete coverage: 0 skipped items, 0 unreadable bytes, 0 read "
        "errors.",
        std::nullopt}},
      {"limit with note",
       limited,
       {},
       {"limited",
        "Scan incomplete: Available RAM/commit reserve below 2 GiB. Some data was not examined.",
        std::nullopt}},
      {"limit without note",
       limited_silent,
       {},
       {"limited", "Scan incomplete: safety budget reached. Some data was not examined.",
        std::nullopt}},
      {"cancelled beats limit",
       limited,
       {false, true, 0},
       {"cancelled", "Scan stopped. Results found so far are available.", std::nullopt}},
      {"publisher limit beats cancel",
       outcome(0, 0, true),
       {true, true, 0},
       {"limited", "Candidate safety ceiling reached; existing results retained.", std::nullopt}},
      {"error",
       std::unexpected(std::string("Source image changed")),
       {true, false, 0},
       {"failed", "Source image changed", std::nullopt}},
      {"error after cancel",
       std::unexpected(std::string("Scan cancelled while opening source")),
       {false, true, 0},
       {"cancelled", "Scan stopped. Results found so far are available.", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_final_state(c.result, c.ending), c.want);
  }
}

}  // namespace
}  // namespace kld::engine
