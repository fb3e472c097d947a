// The live state of the one scan session: counters, rates, messages, cache
// standing, settings and the deep scan's resume point, with its JSON form in
// the session cache.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/checkpoint.h"
#include "engine/records/source_row.h"

namespace kld::engine {

enum class CacheState : std::uint8_t { NotSaved, Saved, Restored, MetadataOnly, Disabled, Failed };

enum class CacheIdentityKind : std::uint8_t {
  Unknown,
  Fingerprint,
  InteriorSamples,
  SplitBacking,
  VhdBacking,
  VhdxBacking,
  VmdkBacking,
  EwfBacking,
  VirtualBacking,
  Unavailable,
};

inline constexpr std::array<std::string_view, 6> CACHE_STATE_TEXTS = {
    "not_saved", "saved", "restored", "metadata_only", "disabled", "failed"};
inline constexpr std::array<std::string_view, 10> CACHE_IDENTITY_KIND_TEXTS = {
    "unknown",      "fingerprint",  "interior_samples", "split_backing",   "vhd_backing",
    "vhdx_backing", "vmdk_backing", "ewf_backing",      "virtual_backing", "unavailable"};

struct ScanState {
  std::uint64_t session = 0;
  std::string state = "idle";
  std::string phase = "idle";
  std::string scanned = "0";  // decimal texts: they may pass what a double holds
  std::string total = "0";
  std::uint64_t found = 0;
  std::uint64_t available = 0;
  std::uint64_t candidate_revision = 0;
  double speed = 0.0;
  double read_rate = 0.0;
  std::uint64_t elapsed = 0;
  std::string bytes_read = "0";
  std::uint64_t read_requests = 0;
  std::uint64_t records = 0;
  std::string message;
  std::string unreadable = "0";
  std::optional<double> progress;
  std::uint64_t errors = 0;
  bool recovering = false;
  std::optional<RecoveryProgress> recovery_progress;
  bool cached = false;
  bool source_blocked = false;
  std::string cache_status;
  CacheState cache_state = CacheState::NotSaved;
  CacheIdentityKind cache_identity = CacheIdentityKind::Unknown;
  bool cache_busy = false;
  bool source_verifying = false;
  std::optional<Source> source;
  std::string mode = "quick";
  std::vector<std::string> formats;
  std::string performance_profile = "balanced";
  bool usn_journal = false;
  bool usn_reconnectable = false;
  std::optional<DeepCheckpoint> checkpoint;
  std::string operation;
  std::optional<TargetReport> target_report;
  bool operator==(const ScanState&) const = default;
};

ScanState default_scan_state();

std::string_view cache_state_text(CacheState v);
std::string_view cache_identity_kind_text(CacheIdentityKind v);
std::expected<CacheState, JsonError> visit_cache_state(std::string_view text);
std::expected<CacheIdentityKind, JsonError> visit_cache_identity_kind(std::string_view text);
std::expected<CacheState, JsonError> deserialize_cache_state(JsonReader& r);
std::expected<CacheIdentityKind, JsonError> deserialize_cache_identity_kind(JsonReader& r);

std::expected<ScanState, JsonError> deserialize_scan_state(JsonReader& r);
std::optional<std::size_t> visit_scan_state_field(std::string_view key);

void write_json(JsonOut& o, CacheState v);
void write_json(JsonOut& o, CacheIdentityKind v);
// Left out: recovery_progress when none; source_verifying, usn_journal and
// usn_reconnectable when false. A rate that is not finite is stored as 0.0 so
// that the saved state reads back.
void write_json(JsonOut& o, const ScanState& v);
std::expected<void, CacheStreamError> serialize_scan_state(const ScanState& v, CacheValueWriter& w);
std::expected<void, CacheStreamError> write_cache_state(CacheState v, CacheValueWriter& w);
std::expected<void, CacheStreamError> write_cache_identity_kind(CacheIdentityKind v,
                                                                CacheValueWriter& w);
// The header value "state" under the header budget.
std::expected<void, CacheStreamError> write_cache_scan_state(OutputBuffer& out, const ScanState& v);

// A decimal-text counter as a number: only the digits the writers produce (no
// sign, separator or leading zero), at most 2^64 - 1; anything else is
// unknown. Never throws.
std::optional<std::uint64_t> parse_decimal_counter(std::string_view text);

}  // namespace kld::engine
