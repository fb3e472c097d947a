/*
 * Reads and writes the scan state as JSON and converts its two cache enumerations to and from
 * their texts. Reading is driven by one field table, which sets the member order, whether a member
 * may be missing and which reader takes its value. Writing is spelled out by hand in the same
 * order, so the two must change together. The cache functions pass the value through a
 * CacheValueWriter, and the header form puts a byte budget on it. Decimal counters travel as plain
 * strings and are checked only when parse_decimal_counter is called on them.
 */
#include "engine/records/scan_state.h"

#include "base/decimal.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// The order is part of the format: a state may also come as an array, whose 36 elements are
// matched by position, so a new member changes the count and the places after it. Optional members
// read as none when missing. The Default ones are the flags that the writer leaves out when false,
// so absence reads as false. A missing Required member is an error even where ScanState has an
// initial value for it.
constexpr std::array<FieldSpec<ScanState>, 36> STATE_FIELDS = {{
    KLD_FIELD(ScanState, session, Required, json_read_u64),
    KLD_FIELD(ScanState, state, Required, json_read_string),
    KLD_FIELD(ScanState, phase, Required, json_read_string),
    KLD_FIELD(ScanState, scanned, Required, json_read_string),
    KLD_FIELD(ScanState, total, Required, json_read_string),
    KLD_FIELD(ScanState, found, Required, json_read_u64),
    KLD_FIELD(ScanState, available, Required, json_read_u64),
    KLD_FIELD(ScanState, candidate_revision, Required, json_read_u64),
    KLD_FIELD(ScanState, speed, Required, json_read_f64),
    KLD_FIELD(ScanState, read_rate, Required, json_read_f64),
    KLD_FIELD(ScanState, elapsed, Required, json_read_u64),
    KLD_FIELD(ScanState, bytes_read, Required, json_read_string),
    KLD_FIELD(ScanState, read_requests, Required, json_read_u64),
    KLD_FIELD(ScanState, records, Required, json_read_u64),
    KLD_FIELD(ScanState, message, Required, json_read_string),
    KLD_FIELD(ScanState, unreadable, Required, json_read_string),
    KLD_FIELD(ScanState, progress, Optional, deserialize_option_f64),
    KLD_FIELD(ScanState, errors, Required, json_read_u64),
    KLD_FIELD(ScanState, recovering, Required, json_read_bool),
    KLD_FIELD(ScanState, recovery_progress, Optional, deserialize_option_recovery_progress),
    KLD_FIELD(ScanState, cached, Required, json_read_bool),
    KLD_FIELD(ScanState, source_blocked, Required, json_read_bool),
    KLD_FIELD(ScanState, cache_status, Required, json_read_string),
    KLD_FIELD(ScanState, cache_state, Required, deserialize_cache_state),
    KLD_FIELD(ScanState, cache_identity, Required, deserialize_cache_identity_kind),
    KLD_FIELD(ScanState, cache_busy, Required, json_read_bool),
    KLD_FIELD(ScanState, source_verifying, Default, json_read_bool),
    KLD_FIELD(ScanState, source, Optional, deserialize_option_source),
    KLD_FIELD(ScanState, mode, Required, json_read_string),
    KLD_FIELD(ScanState, formats, Required, visit_string_seq),
    KLD_FIELD(ScanState, performance_profile, Required, json_read_string),
    KLD_FIELD(ScanState, usn_journal, Default, json_read_bool),
    KLD_FIELD(ScanState, usn_reconnectable, Default, json_read_bool),
    KLD_FIELD(ScanState, checkpoint, Optional, deserialize_option_deep_checkpoint),
    KLD_FIELD(ScanState, operation, Required, json_read_string),
    KLD_FIELD(ScanState, target_report, Optional, deserialize_option_target_report),
}};

// Keeps an enumeration value outside its table from indexing past the end: with the six cache
// texts, a value of 9 gives texts[0], "not_saved". Each table must follow the order of its
// enumerators, because the numeric value is the index.
template <std::size_t N>
std::string_view text_at(const std::array<std::string_view, N>& texts, std::size_t i) {
  return i < N ? texts[i] : texts[0];
}

}  // namespace

ScanState default_scan_state() { return ScanState{}; }

std::string_view cache_state_text(CacheState v) {
  return text_at(CACHE_STATE_TEXTS, static_cast<std::size_t>(v));
}
std::string_view cache_identity_kind_text(CacheIdentityKind v) {
  return text_at(CACHE_IDENTITY_KIND_TEXTS, static_cast<std::size_t>(v));
}
std::expected<CacheState, JsonError> visit_cache_state(std::string_view text) {
  return enum_from_text<CacheState>(text, CACHE_STATE_TEXTS);
}
std::expected<CacheIdentityKind, JsonError> visit_cache_identity_kind(std::string_view text) {
  return enum_from_text<CacheIdentityKind>(text, CACHE_IDENTITY_KIND_TEXTS);
}
// Takes the value from the reader, so besides the string "saved" it also accepts the object form
// {"saved":null}.
std::expected<CacheState, JsonError> deserialize_cache_state(JsonReader& r) {
  return read_enum_as<CacheState>(r, CACHE_STATE_TEXTS);
}
std::expected<CacheIdentityKind, JsonError> deserialize_cache_identity_kind(JsonReader& r) {
  return read_enum_as<CacheIdentityKind>(r, CACHE_IDENTITY_KIND_TEXTS);
}

std::expected<ScanState, JsonError> deserialize_scan_state(JsonReader& r) {
  return read_as(r, STATE_FIELDS, RecordKind::Open, "struct ScanState");
}

std::optional<std::size_t> visit_scan_state_field(std::string_view key) {
  return open_field_position(STATE_FIELDS, key);
}

// Raw output is enough because the table texts hold only lowercase letters and underscores, so
// nothing needs escaping.
void write_json(JsonOut& o, CacheState v) { o.raw("\"").raw(cache_state_text(v)).raw("\""); }
void write_json(JsonOut& o, CacheIdentityKind v) {
  o.raw("\"").raw(cache_identity_kind_text(v)).raw("\"");
}

void write_json(JsonOut& o, const ScanState& v) {
  o.raw("{\"session\":").u64(v.session);
  o.raw(",\"state\":").string(v.state);
  o.raw(",\"phase\":").string(v.phase);
  o.raw(",\"scanned\":").string(v.scanned);
  o.raw(",\"total\":").string(v.total);
  o.raw(",\"found\":").u64(v.found);
  o.raw(",\"available\":").u64(v.available);
  o.raw(",\"candidate_revision\":").u64(v.candidate_revision);
  o.raw(",\"speed\":").f64_required(v.speed);
  o.raw(",\"read_rate\":").f64_required(v.read_rate);
  o.raw(",\"elapsed\":").u64(v.elapsed);
  o.raw(",\"bytes_read\":").string(v.bytes_read);
  o.raw(",\"read_requests\":").u64(v.read_requests);
  o.raw(",\"records\":").u64(v.records);
  o.raw(",\"message\":").string(v.message);
  o.raw(",\"unreadable\":").string(v.unreadable);
  // Null works here but not for the two rates above: progress is Optional and reads null as none,
  // while json_read_f64 refuses null and would make the whole state unreadable.
  o.raw(",\"progress\":").f64_or_null(v.progress);
  o.raw(",\"errors\":").u64(v.errors);
  o.raw(",\"recovering\":").boolean(v.recovering);
  // Absent rather than null when there is none, unlike source, checkpoint and target_report, whose
  // keys are written in either case.
  if (v.recovery_progress) {
    o.raw(",\"recovery_progress\":");
    write_json(o, *v.recovery_progress);
  }
  o.raw(",\"cached\":").boolean(v.cached);
  o.raw(",\"source_blocked\":").boolean(v.source_blocked);
  o.raw(",\"cache_status\":").string(v.cache_status);
  o.raw(",\"cache_state\":");
  write_json(o, v.cache_state);
  o.raw(",\"cache_identity\":");
  write_json(o, v.cache_identity);
  o.raw(",\"cache_busy\":").boolean(v.cache_busy);
  if (v.source_verifying) o.raw(",\"source_verifying\":true");
  o.raw(",\"source\":");
  write_json_or_null(o, v.source);
  o.raw(",\"mode\":").string(v.mode);
  o.raw(",\"formats\":[");
  // The comma goes before each item but the first, so an empty list gives [] and two formats give
  // ["jpeg","png"].
  for (std::size_t i = 0; i < v.formats.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(v.formats[i]);
  }
  o.raw("],\"performance_profile\":").string(v.performance_profile);
  if (v.usn_journal) o.raw(",\"usn_journal\":true");
  if (v.usn_reconnectable) o.raw(",\"usn_reconnectable\":true");
  o.raw(",\"checkpoint\":");
  write_json_or_null(o, v.checkpoint);
  o.raw(",\"operation\":").string(v.operation);
  o.raw(",\"target_report\":");
  write_json_or_null(o, v.target_report);
  o.raw("}");
}

std::expected<void, CacheStreamError> serialize_scan_state(const ScanState& v,
                                                           CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> write_cache_state(CacheState v, CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> write_cache_identity_kind(CacheIdentityKind v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> write_cache_scan_state(OutputBuffer& out,
                                                             const ScanState& v) {
  // The budget counts the bytes of the JSON text, quotes and escapes included. A text of exactly
  // the budget passes, and one byte more is an error.
  CacheValueWriter w(out, CACHE_HEADER_VALUE_BUDGET);
  return serialize_scan_state(v, w);
}

std::optional<std::uint64_t> parse_decimal_counter(std::string_view text) {
  // The size test lets a lone "0" through while "0768" is refused, so each number has exactly one
  // accepted text.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Only digits are left at this point, so what can still fail is the range: 18446744073709551615
  // is returned, 18446744073709551616 gives none.
  return kld::base::parse_u64_decimal(text);
}

}  // namespace kld::engine
