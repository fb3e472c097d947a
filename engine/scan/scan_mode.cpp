/*
 * One constant table ties each request text and label to its code; parsing and both lookups walk
 * it row by row. The two EXT codes have no row, so the lookups give nothing for them.
 */
#include "engine/scan/scan_mode.h"

#include <array>

namespace kld::engine {

namespace {

struct ModeRow {
  ScanModeCode code;
  std::string_view text;
  std::string_view label;
};

// The count must match the rows: a larger one would add a row with empty text, and parsing an
// empty request would then succeed.
constexpr std::array<ModeRow, 6> MODES = {{
    {ScanModeCode::Quick, "quick", "Quick \u00b7 Fast metadata"},
    {ScanModeCode::QuickCheck, "quick-check", "Quick \u00b7 Metadata check"},
    {ScanModeCode::Standard, "standard", "Deep \u00b7 Standard"},
    {ScanModeCode::Smart, "smart", "Deep \u00b7 Smart"},
    {ScanModeCode::Deep, "deep", "Deep Scan"},
    {ScanModeCode::VeryDeep, "very-deep", "Deep \u00b7 Very deep"},
}};

const ModeRow* row_of(ScanModeCode code) {
  for (const ModeRow& r : MODES)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

std::expected<ScanMode, std::string> parse_scan_mode(std::string_view text) {
  for (const ModeRow& r : MODES)
    if (text == r.text) return ScanMode{r.code, 0};
  return std::unexpected(std::string(UNKNOWN_SCAN_MODE));
}

std::optional<std::string_view> scan_mode_text(ScanModeCode code) {
  if (const ModeRow* r = row_of(code)) return r->text;
  return std::nullopt;
}

std::optional<std::string_view> scan_mode_label(ScanModeCode code) {
  if (const ModeRow* r = row_of(code)) return r->label;
  return std::nullopt;
}

}  // namespace kld::engine
