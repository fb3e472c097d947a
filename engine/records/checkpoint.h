// The deep scan's resume point, a running recovery's progress, and the report
// of a targeted search: records the scan state carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

// Resume point of a deep scan. next_window counts the windows already done and is also the index
// of the next one, so it runs from 0 to windows inclusive. The record holds no window sizes; they
// must be supplied again when it is checked against a plan.
struct DeepCheckpoint {
  std::string plan_id;
  std::uint64_t next_window = 0;
  std::uint64_t windows = 0;
  std::uint64_t covered_until = 0;
  std::uint64_t hits_used = 0;
  // Sum of the sizes of the first next_window windows. It is compared as text, so it must be
  // written without leading zeros, signs or separators.
  std::string bytes;  // decimal text
  // Sum of all window sizes, in the same text form as bytes.
  std::string total;  // decimal text
  bool operator==(const DeepCheckpoint&) const = default;
};

// total starts at 0, so code that turns processed and total into a fraction has to handle a zero
// total.
struct RecoveryProgress {
  std::string request;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  bool operator==(const RecoveryProgress&) const = default;
};

// One entry of TargetReport::checks. result, signature and structure are free text to the reader,
// which does not hold them to a fixed set of words.
struct TargetCheck {
  std::string id;
  std::string name;
  std::string result;
  std::string signature;
  std::string structure;
  bool salvage = false;
  bool operator==(const TargetCheck&) const = default;
};

struct TargetMatch {
  std::string id;
  std::string name;
  std::string target;
  std::string reason;
  std::uint32_t rank = 0;
  bool operator==(const TargetMatch&) const = default;
};

// The counters are stored beside the lists and read separately, so checked is not derived from the
// length of checks. A default-built report has zero counters, false flags and empty lists, and it
// writes all twelve keys.
struct TargetReport {
  std::string scope;
  std::string strategy;
  std::uint64_t metadata_found = 0;
  std::uint64_t checked = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t alternatives = 0;
  bool cancelled = false;
  bool limited = false;
  std::uint64_t unreadable = 0;
  std::vector<std::string> notes;
  std::vector<TargetCheck> checks;
  std::vector<TargetMatch> matches;
  // Compares member by member, including the lists in their order, so two reports with the same
  // matches in a different order are not equal. New members are picked up without a change here.
  bool operator==(const TargetReport&) const = default;
};

std::expected<DeepCheckpoint, JsonError> read_deep_checkpoint(JsonReader& r);
std::expected<RecoveryProgress, JsonError> read_recovery_progress(JsonReader& r);
std::expected<TargetReport, JsonError> read_target_report(JsonReader& r);
std::expected<TargetCheck, JsonError> read_target_check(JsonReader& r);
std::expected<TargetMatch, JsonError> read_target_match(JsonReader& r);
// The optional forms tell three outcomes apart: an error, a successful read with no record, and a
// record. Test the outer expected before the inner optional.
std::expected<std::optional<DeepCheckpoint>, JsonError> deserialize_option_deep_checkpoint(
    JsonReader& r);
std::expected<std::optional<RecoveryProgress>, JsonError> deserialize_option_recovery_progress(
    JsonReader& r);
std::expected<std::optional<TargetReport>, JsonError> deserialize_option_target_report(
    JsonReader& r);
std::expected<std::vector<std::string>, JsonError> visit_string_seq(JsonReader& r);
std::optional<std::size_t> visit_deep_checkpoint_field(std::string_view key);
std::optional<std::size_t> visit_target_report_field(std::string_view key);

// These overloads form the write side of the readers above. A change to a key or to a field's
// presence has to be made on both sides, or saved text no longer reads back.
void write_json(JsonOut& o, const DeepCheckpoint& v);
void write_json(JsonOut& o, const RecoveryProgress& v);
void write_json(JsonOut& o, const TargetCheck& v);
void write_json(JsonOut& o, const TargetMatch& v);
void write_json(JsonOut& o, const TargetReport& v);
std::expected<void, CacheStreamError> serialize_deep_checkpoint(const DeepCheckpoint& v,
                                                                CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_recovery_progress(const RecoveryProgress& v,
                                                                  CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_target_report(const TargetReport& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_target_check(const TargetCheck& v,
                                                             CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_target_match(const TargetMatch& v,
                                                             CacheValueWriter& w);

// The signature hits one deep scan may use.
inline constexpr std::uint64_t DEEP_SCAN_HIT_BUDGET = 2'000'000;
// Wording for a checkpoint that checkpoint_matches_plan turns down. The two literals are joined by
// the compiler, so the space at the end of the first one is needed.
inline constexpr std::string_view CHECKPOINT_MISMATCH_TEXT =
    "Saved scan coverage no longer matches the source or scan settings. Continue with a new full "
    "search instead.";

// Whether a new deep scan may resume from a checkpoint: the same plan id and
// window count, byte counts equal as decimal texts, coverage inside the
// source and the hit budget not exceeded.
bool checkpoint_matches_plan(const DeepCheckpoint& checkpoint, std::string_view plan_id,
                             std::span<const std::uint64_t> window_sizes, std::uint64_t source_len);

}  // namespace kld::engine
