// The experimental metadata-only EXT scan: the scan driver runs it in place
// of every other phase for the mode codes 0 (whole image) and 1 (one
// partition). It builds the bounded scan index in the lane and hands it to
// the sink, which never admits it: no candidate ever results.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/ext/review/ext_scan_index.h"
#include "engine/records/scan_outcome.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_progress.h"
#include "engine/scan/scan_settings.h"

namespace kld::engine {

// What an EXT evidence update carries.
struct ExtEvidenceIndex {
  ext::ExtScanIndex index;
};

}  // namespace kld::engine

namespace kld::engine::ext {

inline constexpr std::string_view EXT_SCAN_NOT_FRESH =
    "EXT evidence scan requires a fresh metadata-only configuration";
inline constexpr std::string_view EXT_SCAN_CONTROL_NOT_ACTIVE =
    "EXT evidence scan requires an active fresh control";
inline constexpr std::string_view EXT_SCAN_CANCELLED_OPENING =
    "EXT evidence scan cancelled before opening";
inline constexpr std::string_view EXT_SCAN_CANCELLED_PUBLICATION =
    "EXT evidence scan cancelled before publication";
inline constexpr std::string_view EXT_SCAN_NOTE =
    "Experimental EXT metadata-only scan; not a complete or recoverable file scan";

std::expected<ScanOutcome, std::string> run_ext_evidence_scan(const SourceSpec& spec, ScanMode mode,
                                                              const ScanSettings& settings,
                                                              const ScanControlPtr& control,
                                                              ScanSink& sink);

// Registers the road with a scan environment.
void register_ext_evidence_scan(ScanEnvironment& env);

}  // namespace kld::engine::ext
