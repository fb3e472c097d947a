/*
 * Turns the deep scan checkpoint, the recovery progress and the target report with its checks and
 * matches into JSON and back, and decides whether a saved checkpoint still fits a scan plan. Each
 * record has one field table that drives its reader through read_as and one hand-written
 * write_json that emits the same keys in the same order. The report's table calls list readers,
 * which in turn call the readers for single checks and matches. checkpoint_matches_plan stands
 * apart from the JSON code: it recomputes the byte sums from the window sizes and compares them
 * with what the record says.
 */
#include "engine/records/checkpoint.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// The first token is peeked at, not taken, so json_read_list still finds the opening of the array.
// Any other token gives a type error that names "a sequence" as the expected form, and an error
// from the peek itself is passed on unchanged.
std::expected<std::vector<TargetCheck>, JsonError> visit_target_check_seq(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return json_read_list(r, read_target_check);
}

// Same steps as visit_target_check_seq, with read_target_match applied to each element.
std::expected<std::vector<TargetMatch>, JsonError> visit_target_match_seq(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return json_read_list(r, read_target_match);
}

// The array length is spelled out, so a new field needs the count raised too: too many entries
// fail to compile, while too large a count leaves a value-initialised entry at the end. A new
// field also needs the struct member, and the key in write_json in the same place. All seven are
// Required, so a writer that drops one produces text this table does not accept.
constexpr std::array<FieldSpec<DeepCheckpoint>, 7> CHECKPOINT_FIELDS = {{
    KLD_FIELD(DeepCheckpoint, plan_id, Required, json_read_string),
    KLD_FIELD(DeepCheckpoint, next_window, Required, json_read_u64),
    KLD_FIELD(DeepCheckpoint, windows, Required, json_read_u64),
    KLD_FIELD(DeepCheckpoint, covered_until, Required, json_read_u64),
    KLD_FIELD(DeepCheckpoint, hits_used, Required, json_read_u64),
    KLD_FIELD(DeepCheckpoint, bytes, Required, json_read_string),
    KLD_FIELD(DeepCheckpoint, total, Required, json_read_string),
}};

constexpr std::array<FieldSpec<RecoveryProgress>, 3> PROGRESS_FIELDS = {{
    KLD_FIELD(RecoveryProgress, request, Required, json_read_string),
    KLD_FIELD(RecoveryProgress, processed, Required, json_read_u64),
    KLD_FIELD(RecoveryProgress, total, Required, json_read_u64),
}};

// The three lists have their own visitors, and the two for checks and matches lead back into
// read_target_check and read_target_match. Those are defined further down and can be named here
// because the header declares them.
constexpr std::array<FieldSpec<TargetReport>, 12> REPORT_FIELDS = {{
    KLD_FIELD(TargetReport, scope, Required, json_read_string),
    KLD_FIELD(TargetReport, strategy, Required, json_read_string),
    KLD_FIELD(TargetReport, metadata_found, Required, json_read_u64),
    KLD_FIELD(TargetReport, checked, Required, json_read_u64),
    KLD_FIELD(TargetReport, unresolved, Required, json_read_u64),
    KLD_FIELD(TargetReport, alternatives, Required, json_read_u64),
    KLD_FIELD(TargetReport, cancelled, Required, json_read_bool),
    KLD_FIELD(TargetReport, limited, Required, json_read_bool),
    KLD_FIELD(TargetReport, unreadable, Required, json_read_u64),
    KLD_FIELD(TargetReport, notes, Required, visit_string_seq),
    KLD_FIELD(TargetReport, checks, Required, visit_target_check_seq),
    KLD_FIELD(TargetReport, matches, Required, visit_target_match_seq),
}};

constexpr std::array<FieldSpec<TargetCheck>, 6> CHECK_FIELDS = {{
    KLD_FIELD(TargetCheck, id, Required, json_read_string),
    KLD_FIELD(TargetCheck, name, Required, json_read_string),
    KLD_FIELD(TargetCheck, result, Required, json_read_string),
    KLD_FIELD(TargetCheck, signature, Required, json_read_string),
    KLD_FIELD(TargetCheck, structure, Required, json_read_string),
    KLD_FIELD(TargetCheck, salvage, Required, json_read_bool),
}};

// rank is read as 32 bits, matching the member, though write_json prints it through the 64-bit
// writer.
constexpr std::array<FieldSpec<TargetMatch>, 5> MATCH_FIELDS = {{
    KLD_FIELD(TargetMatch, id, Required, json_read_string),
    KLD_FIELD(TargetMatch, name, Required, json_read_string),
    KLD_FIELD(TargetMatch, target, Required, json_read_string),
    KLD_FIELD(TargetMatch, reason, Required, json_read_string),
    KLD_FIELD(TargetMatch, rank, Required, json_read_u32),
}};

// Adds the sizes and gives the sum as plain decimal text without leading zeros, the form the
// checkpoint's bytes and total must have. An empty span gives "0", and {512, 256} gives "768". If
// the sum does not fit in 64 bits the result is nullopt, not a wrapped number that could match by
// chance.
std::optional<std::string> sum_text(std::span<const std::uint64_t> sizes) {
  std::uint64_t total = 0;
  for (auto s : sizes) {
    auto t = kld::base::checked_add(total, s);
    if (!t) return std::nullopt;
    total = *t;
  }
  return fmt::format("{}", total);
}

}  // namespace

// Lies outside the unnamed namespace because the header exports it; REPORT_FIELDS uses it for
// notes. An empty array is a valid sequence, but a lone string is a type error.
std::expected<std::vector<std::string>, JsonError> visit_string_seq(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return json_read_list(r, json_read_string);
}

// The table does the work: read_as fills the record from CHECKPOINT_FIELDS, and the last argument
// names the type for read_as. Only the form is checked here. Whether the values fit a scan is
// decided later by checkpoint_matches_plan.
std::expected<DeepCheckpoint, JsonError> read_deep_checkpoint(JsonReader& r) {
  return read_as(r, CHECKPOINT_FIELDS, RecordKind::Open, "struct DeepCheckpoint");
}
std::expected<RecoveryProgress, JsonError> read_recovery_progress(JsonReader& r) {
  return read_as(r, PROGRESS_FIELDS, RecordKind::Open, "struct RecoveryProgress");
}
std::expected<TargetReport, JsonError> read_target_report(JsonReader& r) {
  return read_as(r, REPORT_FIELDS, RecordKind::Open, "struct TargetReport");
}
std::expected<TargetCheck, JsonError> read_target_check(JsonReader& r) {
  return read_as(r, CHECK_FIELDS, RecordKind::Open, "struct TargetCheck");
}
std::expected<TargetMatch, JsonError> read_target_match(JsonReader& r) {
  return read_as(r, MATCH_FIELDS, RecordKind::Open, "struct TargetMatch");
}
// A value that is present goes through read_deep_checkpoint, so the optional form has the same
// field rules as the plain one.
std::expected<std::optional<DeepCheckpoint>, JsonError> deserialize_option_deep_checkpoint(
    JsonReader& r) {
  return read_optional(r, read_deep_checkpoint);
}
std::expected<std::optional<RecoveryProgress>, JsonError> deserialize_option_recovery_progress(
    JsonReader& r) {
  return read_optional(r, read_recovery_progress);
}
std::expected<std::optional<TargetReport>, JsonError> deserialize_option_target_report(
    JsonReader& r) {
  return read_optional(r, read_target_report);
}
// Searches the same table the reader uses, so the two cannot disagree about which keys exist. The
// position follows table order, which means that reordering CHECKPOINT_FIELDS changes the result.
std::optional<std::size_t> visit_deep_checkpoint_field(std::string_view key) {
  return open_field_position(CHECKPOINT_FIELDS, key);
}
std::optional<std::size_t> visit_target_report_field(std::string_view key) {
  return open_field_position(REPORT_FIELDS, key);
}

// Braces, commas and keys are raw text and only the values go through typed writers. Each key
// after the first carries its own leading comma, so a field added at the front or the end must
// move the brace as well. bytes and total stay JSON strings.
void write_json(JsonOut& o, const DeepCheckpoint& v) {
  o.raw("{\"plan_id\":").string(v.plan_id);
  o.raw(",\"next_window\":").u64(v.next_window);
  o.raw(",\"windows\":").u64(v.windows);
  o.raw(",\"covered_until\":").u64(v.covered_until);
  o.raw(",\"hits_used\":").u64(v.hits_used);
  o.raw(",\"bytes\":").string(v.bytes);
  o.raw(",\"total\":").string(v.total).raw("}");
}

void write_json(JsonOut& o, const RecoveryProgress& v) {
  o.raw("{\"request\":").string(v.request);
  o.raw(",\"processed\":").u64(v.processed);
  o.raw(",\"total\":").u64(v.total).raw("}");
}

void write_json(JsonOut& o, const TargetCheck& v) {
  o.raw("{\"id\":").string(v.id);
  o.raw(",\"name\":").string(v.name);
  o.raw(",\"result\":").string(v.result);
  o.raw(",\"signature\":").string(v.signature);
  o.raw(",\"structure\":").string(v.structure);
  o.raw(",\"salvage\":").boolean(v.salvage).raw("}");
}

void write_json(JsonOut& o, const TargetMatch& v) {
  o.raw("{\"id\":").string(v.id);
  o.raw(",\"name\":").string(v.name);
  o.raw(",\"target\":").string(v.target);
  o.raw(",\"reason\":").string(v.reason);
  o.raw(",\"rank\":").u64(v.rank).raw("}");
}

void write_json(JsonOut& o, const TargetReport& v) {
  o.raw("{\"scope\":").string(v.scope);
  o.raw(",\"strategy\":").string(v.strategy);
  o.raw(",\"metadata_found\":").u64(v.metadata_found);
  o.raw(",\"checked\":").u64(v.checked);
  o.raw(",\"unresolved\":").u64(v.unresolved);
  o.raw(",\"alternatives\":").u64(v.alternatives);
  o.raw(",\"cancelled\":").boolean(v.cancelled);
  o.raw(",\"limited\":").boolean(v.limited);
  o.raw(",\"unreadable\":").u64(v.unreadable);
  // Notes are plain strings, so the list is built by hand: a comma goes before each element but
  // the first. No notes gives [], and two notes give ["a","b"].
  o.raw(",\"notes\":[");
  for (std::size_t i = 0; i < v.notes.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(v.notes[i]);
  }
  o.raw("],\"checks\":");
  write_json_array(o, v.checks);
  o.raw(",\"matches\":");
  write_json_array(o, v.matches);
  o.raw("}");
}

// The outcome of serialize_value is returned as it is, so the caller has to look at it to learn of
// a failed write.
std::expected<void, CacheStreamError> serialize_deep_checkpoint(const DeepCheckpoint& v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_recovery_progress(const RecoveryProgress& v,
                                                                  CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_target_report(const TargetReport& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_target_check(const TargetCheck& v,
                                                             CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_target_match(const TargetMatch& v,
                                                             CacheValueWriter& w) {
  return serialize_value(v, w);
}

// Example with window sizes {512, 256, 256}: windows must be 3, and with next_window 2 the record
// needs bytes "768" and total "1024". A next_window of 0 needs bytes "0", and one equal to windows
// needs bytes equal to total. Reaching the source length or the hit budget exactly is still
// accepted.
bool checkpoint_matches_plan(const DeepCheckpoint& c, std::string_view plan_id,
                             std::span<const std::uint64_t> window_sizes,
                             std::uint64_t source_len) {
  // These tests must come first. Together they show that next_window is no larger than the span,
  // which first() below requires: asking it for more elements than there are is undefined
  // behaviour. They also make the cast to size_t lossless.
  if (c.plan_id != plan_id || window_sizes.size() != c.windows || c.next_window > c.windows) {
    return false;
  }
  // A sum that overflowed is nullopt, and the return tests both results before reading them, so
  // such a plan counts as a mismatch.
  const auto done = sum_text(window_sizes.first(static_cast<std::size_t>(c.next_window)));
  const auto all = sum_text(window_sizes);
  // The byte counts compare as texts: "0768" is not 768.
  return done && all && c.bytes == *done && c.total == *all && c.covered_until <= source_len &&
         c.hits_used <= DEEP_SCAN_HIT_BUDGET;
}

}  // namespace kld::engine
