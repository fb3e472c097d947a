// What a scan request says beside its mode: the carving formats, how hard to
// drive the source, and whether to resume saved coverage, reuse completed
// metadata or read change-journal evidence; its validation, its default, the
// three performance profiles, and the expansion of format names into carving
// signatures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/checkpoint.h"
#include "zephrin/carve/signature_index.h"

namespace kld::engine {

// How hard a scan drives its source.
inline constexpr std::string_view PROFILE_GENTLE = "gentle";
inline constexpr std::string_view PROFILE_BALANCED = "balanced";
inline constexpr std::string_view PROFILE_FAST = "fast";

inline constexpr const char* UNKNOWN_PERFORMANCE_PROFILE = "Unknown performance profile";

struct ScanSettings {
  // Format identifiers for carving, in request order; empty for the default
  // signature set.
  std::vector<std::string> formats;
  std::string performance_profile{PROFILE_BALANCED};
  // Saved deep-scan coverage to resume; none for a fresh search.
  std::optional<DeepCheckpoint> checkpoint;
  // Take the completed quick scan's metadata of the same verified image.
  bool reuse_metadata = false;
  // Read bounded change-journal evidence in a quick scan of a disk image.
  bool usn_journal = false;
  bool operator==(const ScanSettings&) const = default;
};

struct ProfileLimits {
  std::uint64_t block_size = 0;     // the carver's chunk size
  std::uint64_t workers = 0;        // signature worker threads of one run
  std::uint64_t window_budget = 0;  // bytes of one deep-scan window
  bool operator==(const ProfileLimits&) const = default;
};

// No formats, "balanced", no checkpoint, no reuse, no journal.
ScanSettings default_scan_settings();

// The signature identifiers a requested format stands for: a family name
// ("rar", "mp3", "dxf", "tiff", "mpeg-ts", "photoshop") expands, any other
// text (empty included) stands for itself. Byte comparison.
std::vector<std::string> expand_format_aliases(const std::vector<std::string>& formats);

// Without formats, every built-in signature that is not structured; with
// them, the signatures they name, or "unknown signature {}; known: {}".
std::expected<zephrin::carve::SignatureIndex, std::string> select_scan_signatures(
    const ScanSettings& settings);

// The format selection first, then the profile ("Unknown performance
// profile"). Has no effect beyond its answer.
std::expected<void, std::string> parse_scan_settings(const ScanSettings& settings);

// "fast" and "gentle" take their rows, anything else the balanced one. The
// worker count follows the processors the system reports, 2 when it reports
// none.
ProfileLimits resolve_performance_profile(const ScanSettings& settings);
ProfileLimits resolve_performance_profile(const ScanSettings& settings, std::uint64_t processors);

}  // namespace kld::engine
