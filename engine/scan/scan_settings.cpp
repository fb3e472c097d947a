/*
 * Turns a request's format names into a signature index and its profile name into concrete limits.
 * Format names pass through the alias table before signatures are selected, and validation runs
 * that same selection, so it accepts just the formats a scan could select.
 */
#include "engine/scan/scan_settings.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "zephrin/carve/carver.h"
#include "zephrin/carve/signature.h"

namespace kld::engine {

namespace {

struct Alias {
  std::string_view format;
  std::initializer_list<std::string_view> ids;
};

// Expansion is a single pass, so "mp3" can list itself among its own identifiers without looping.
const std::array<Alias, 6> ALIASES = {{
    {"rar", {"rar4", "rar5"}},
    {"mp3",
     {"mp3", "mp3-xing-13", "mp3-xing-21", "mp3-xing-36", "mp3-info-13", "mp3-info-21",
      "mp3-info-36"}},
    {"dxf", {"dxf-lf", "dxf-crlf"}},
    {"tiff", {"tiff-le", "tiff-be"}},
    {"mpeg-ts", {"ts-pat", "ts-sdt"}},
    {"photoshop", {"psd", "psb"}},
}};

constexpr std::uint64_t MIB = 1'048'576;

}  // namespace

ScanSettings default_scan_settings() { return ScanSettings{}; }

// Request order and repeats are kept: "rar", "rar4" becomes "rar4", "rar5", "rar4".
std::vector<std::string> expand_format_aliases(const std::vector<std::string>& formats) {
  std::vector<std::string> ids;
  for (const std::string& f : formats) {
    auto alias =
        std::find_if(ALIASES.begin(), ALIASES.end(), [&](const Alias& a) { return a.format == f; });
    if (alias == ALIASES.end()) {
      ids.push_back(f);
      continue;
    }
    for (std::string_view id : alias->ids) ids.emplace_back(id);
  }
  return ids;
}

std::expected<zephrin::carve::SignatureIndex, std::string> select_scan_signatures(
    const ScanSettings& settings) {
  auto table = zephrin::carve::build_signature_table();
  if (settings.formats.empty()) {
    return zephrin::carve::build_signature_index(
        zephrin::carve::retain_unstructured_signatures(std::move(table)));
  }
  const std::vector<std::string> ids = expand_format_aliases(settings.formats);
  auto selected = zephrin::carve::select_signatures(std::move(table), ids);
  if (!selected) return std::unexpected(selected.error().text());
  return std::move(*selected);
}

std::expected<void, std::string> parse_scan_settings(const ScanSettings& settings) {
  // The index is built only to learn whether selection succeeds, then discarded. With a bad format
  // and a bad profile, the format error is the one returned.
  if (auto selection = select_scan_signatures(settings); !selection) {
    return std::unexpected(std::move(selection.error()));
  }
  const std::string& p = settings.performance_profile;
  if (p != PROFILE_FAST && p != PROFILE_BALANCED && p != PROFILE_GENTLE) {
    return std::unexpected(std::string(UNKNOWN_PERFORMANCE_PROFILE));
  }
  return {};
}

// The processor count caps the workers for fast and balanced only; gentle has a fixed 2. With 12
// processors fast gets min(12, 16) = 12 workers and balanced min(12, 8) = 8.
ProfileLimits resolve_performance_profile(const ScanSettings& settings, std::uint64_t processors) {
  const std::uint64_t cpus = processors == 0 ? 2 : processors;
  const std::string& p = settings.performance_profile;
  if (p == PROFILE_FAST)
    return ProfileLimits{16 * MIB, std::min<std::uint64_t>(cpus, 16), 128 * MIB};
  if (p == PROFILE_GENTLE) return ProfileLimits{4 * MIB, 2, 32 * MIB};
  // Also reached by an unknown profile name, since rejecting those is left to parse_scan_settings.
  return ProfileLimits{8 * MIB, std::min<std::uint64_t>(cpus, 8), 64 * MIB};
}

ProfileLimits resolve_performance_profile(const ScanSettings& settings) {
  return resolve_performance_profile(settings, zephrin::carve::processor_count());
}

}  // namespace kld::engine
