// The modes a scan runs in: their codes, the texts requests name them by, the
// labels the user sees, and the two groups the driver tells apart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kld::engine {

enum class ScanModeCode : std::uint32_t {
  ExtWholeImage = 0,  // EXT evidence scan of the whole image
  ExtPartition = 1,   // EXT evidence scan of the partition the parameter names
  Quick = 2,
  QuickCheck = 3,
  Standard = 4,
  Smart = 5,
  Deep = 6,
  VeryDeep = 7,
};

struct ScanMode {
  ScanModeCode code = ScanModeCode::Quick;
  // The partition index of an EXT partition scan; carries nothing otherwise.
  std::uint32_t parameter = 0;
  bool operator==(const ScanMode&) const = default;
};

inline constexpr const char* UNKNOWN_SCAN_MODE = "Unknown scan mode";

// "quick" 2, "quick-check" 3, "standard" 4, "smart" 5, "deep" 6, "very-deep"
// 7, compared byte for byte; anything else is "Unknown scan mode". The EXT
// evidence codes have no text and are never produced here.
std::expected<ScanMode, std::string> parse_scan_mode(std::string_view text);

// The request text of a code; none for the EXT evidence codes.
std::optional<std::string_view> scan_mode_text(ScanModeCode code);
// The label the user interface shows ("Quick · Fast metadata", ...); none for
// the EXT evidence codes.
std::optional<std::string_view> scan_mode_label(ScanModeCode code);

// The groups by the code with its lowest bit cleared: 2 and 3 discover
// metadata only, 4 to 7 also carve every volume.
constexpr bool is_ext_evidence_mode(ScanModeCode code) {
  return static_cast<std::uint32_t>(code) <= 1;
}
constexpr bool is_quick_mode(ScanModeCode code) {
  return (static_cast<std::uint32_t>(code) & ~1u) == 2;
}
constexpr bool is_deep_mode(ScanModeCode code) {
  const std::uint32_t group = static_cast<std::uint32_t>(code) & ~1u;
  return group == 4 || group == 6;
}

}  // namespace kld::engine
