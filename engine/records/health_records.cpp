/*
 * Converts health verdicts, validation results and file-type detections between JSON and their
 * structs. Reading is driven by field tables: each read_ function passes its table to read_as, and
 * a table entry names the function that reads that member, which may lead to a nested record.
 * Writing is spelled out by hand in the write_json overloads, whose keys must stay in step with
 * the tables. The two enums go through shared text tables in both directions, and the serialize_
 * functions pass a value on to a cache writer.
 */
#include "engine/records/health_records.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

// The enum value is the index into the text table. A value outside it, such as 7 with seven texts,
// gives "unknown" instead of reading past the end, and that is also the text of the last entry.
std::string_view health_category_text(HealthCategory c) {
  const auto i = static_cast<std::size_t>(c);
  return i < HEALTH_CATEGORY_TEXTS.size() ? HEALTH_CATEGORY_TEXTS[i] : "unknown";
}

// Same bounds rule with five texts: index 4 is "unknown", and so is anything above it.
std::string_view validation_status_text(ValidationStatus s) {
  const auto i = static_cast<std::size_t>(s);
  return i < VALIDATION_STATUS_TEXTS.size() ? VALIDATION_STATUS_TEXTS[i] : "unknown";
}

// Takes text that is already unquoted, so it accepts only the bare variant name. The form
// {"good":null} is handled by deserialize_health_category, which works on the reader.
std::expected<HealthCategory, JsonError> visit_health_category(std::string_view text) {
  return enum_from_text<HealthCategory>(text, HEALTH_CATEGORY_TEXTS);
}

std::expected<ValidationStatus, JsonError> visit_validation_verdict(std::string_view text) {
  return enum_from_text<ValidationStatus>(text, VALIDATION_STATUS_TEXTS);
}

std::expected<HealthCategory, JsonError> deserialize_health_category(JsonReader& r) {
  return read_enum_as<HealthCategory>(r, HEALTH_CATEGORY_TEXTS);
}

// Shares its table with the writer, so a text that is written can be read back to the same value.
std::expected<ValidationStatus, JsonError> deserialize_validation_verdict(JsonReader& r) {
  return read_enum_as<ValidationStatus>(r, VALIDATION_STATUS_TEXTS);
}

namespace {

// A field table entry takes a function of the reader alone. These wrappers fix the element reader
// to give json_read_list that shape.
auto visit_health_reason_seq(JsonReader& r) { return json_read_list(r, read_health_reason); }
auto visit_validation_check_seq(JsonReader& r) { return json_read_list(r, read_validation_check); }

// The order of entries is the order of the array form: [90,75,"very_good",[]] sets likelihood 90
// and confidence 75. Swapping the two would still compile and would silently exchange them. The u8
// reader limits both numbers to 0 to 255, not to 100.
constexpr std::array<FieldSpec<RecoveryHealth>, 4> HEALTH_FIELDS = {{
    KLD_FIELD(RecoveryHealth, likelihood, Required, json_read_u8),
    KLD_FIELD(RecoveryHealth, confidence, Required, json_read_u8),
    KLD_FIELD(RecoveryHealth, category, Required, deserialize_health_category),
    KLD_FIELD(RecoveryHealth, reasons, Required, visit_health_reason_seq),
}};

constexpr std::array<FieldSpec<HealthReason>, 2> REASON_FIELDS = {{
    KLD_FIELD(HealthReason, positive, Required, json_read_bool),
    KLD_FIELD(HealthReason, text, Required, json_read_string),
}};

// `status` uses the enum reader and `checks` the list wrapper, so a failure deep inside a check
// comes out as the error of the whole result.
constexpr std::array<FieldSpec<ValidationResult>, 2> VALIDATION_FIELDS = {{
    KLD_FIELD(ValidationResult, status, Required, deserialize_validation_verdict),
    KLD_FIELD(ValidationResult, checks, Required, visit_validation_check_seq),
}};

constexpr std::array<FieldSpec<ValidationCheck>, 3> CHECK_FIELDS = {{
    KLD_FIELD(ValidationCheck, name, Required, json_read_string),
    KLD_FIELD(ValidationCheck, passed, Required, json_read_bool),
    KLD_FIELD(ValidationCheck, detail, Required, json_read_string),
}};

// Three members of the same type: a wrong order here would not be caught by the compiler, only by
// texts in array form.
constexpr std::array<FieldSpec<FileTypeDetection>, 3> TYPE_FIELDS = {{
    KLD_FIELD(FileTypeDetection, id, Required, json_read_string),
    KLD_FIELD(FileTypeDetection, name, Required, json_read_string),
    KLD_FIELD(FileTypeDetection, extension, Required, json_read_string),
}};

}  // namespace

// RecordKind::Open lets unknown members pass, so {"score":5,...} still reads. The last argument is
// the name used in messages such as "invalid length 3, expected struct RecoveryHealth with 4
// elements".
std::expected<RecoveryHealth, JsonError> read_recovery_health(JsonReader& r) {
  return read_as(r, HEALTH_FIELDS, RecordKind::Open, "struct RecoveryHealth");
}
std::expected<HealthReason, JsonError> read_health_reason(JsonReader& r) {
  return read_as(r, REASON_FIELDS, RecordKind::Open, "struct HealthReason");
}
std::expected<ValidationResult, JsonError> read_validation_result(JsonReader& r) {
  return read_as(r, VALIDATION_FIELDS, RecordKind::Open, "struct ValidationResult");
}
std::expected<ValidationCheck, JsonError> read_validation_check(JsonReader& r) {
  return read_as(r, CHECK_FIELDS, RecordKind::Open, "struct ValidationCheck");
}
std::expected<FileTypeDetection, JsonError> read_file_type_detection(JsonReader& r) {
  return read_as(r, TYPE_FIELDS, RecordKind::Open, "struct FileTypeDetection");
}
// Adds the optional layer around the plain reader, so a value that is present obeys the same
// member rules as anywhere else.
std::expected<std::optional<ValidationResult>, JsonError> deserialize_option_validation_result(
    JsonReader& r) {
  return read_optional(r, read_validation_result);
}
std::expected<std::optional<FileTypeDetection>, JsonError> deserialize_option_file_type_detection(
    JsonReader& r) {
  return read_optional(r, read_file_type_detection);
}

// raw() is enough here because the category texts hold only lowercase letters and underscores,
// which need no escaping in JSON.
void write_json(JsonOut& o, HealthCategory c) {
  o.raw("\"").raw(health_category_text(c)).raw("\"");
}

void write_json(JsonOut& o, ValidationStatus s) {
  o.raw("\"").raw(validation_status_text(s)).raw("\"");
}

// The flag is folded into two fixed openings. The text can hold any characters, quotes included,
// so it goes through string() and not raw().
void write_json(JsonOut& o, const HealthReason& v) {
  o.raw(v.positive ? std::string_view("{\"positive\":true,\"text\":")
                   : std::string_view("{\"positive\":false,\"text\":"));
  o.string(v.text).raw("}");
}

// Keys are written in the order of HEALTH_FIELDS. The commas are part of the literals, so a new
// member needs its own leading comma as well as an entry in that table.
void write_json(JsonOut& o, const RecoveryHealth& v) {
  o.raw("{\"likelihood\":").u64(v.likelihood).raw(",\"confidence\":").u64(v.confidence);
  o.raw(",\"category\":");
  write_json(o, v.category);
  o.raw(",\"reasons\":");
  write_json_array(o, v.reasons);
  o.raw("}");
}

void write_json(JsonOut& o, const ValidationCheck& v) {
  o.raw("{\"name\":").string(v.name).raw(",\"passed\":").boolean(v.passed);
  o.raw(",\"detail\":").string(v.detail).raw("}");
}

void write_json(JsonOut& o, const ValidationResult& v) {
  o.raw("{\"status\":");
  write_json(o, v.status);
  o.raw(",\"checks\":");
  // An empty list is still written as a key with [], which the reader needs because `checks` is
  // required.
  write_json_array(o, v.checks);
  o.raw("}");
}

void write_json(JsonOut& o, const FileTypeDetection& v) {
  o.raw("{\"id\":").string(v.id).raw(",\"name\":").string(v.name);
  o.raw(",\"extension\":").string(v.extension).raw("}");
}

// The serialize_ functions differ only in the type they take. Each returns the result of
// serialize_value unchanged, so a writer error reaches the caller.
std::expected<void, CacheStreamError> serialize_recovery_health(const RecoveryHealth& v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_health_reason(const HealthReason& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_health_category(HealthCategory v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_validation_result(const ValidationResult& v,
                                                                  CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_validation_check(const ValidationCheck& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_validation_status(ValidationStatus v,
                                                                  CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_file_type_detection(const FileTypeDetection& v,
                                                                    CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
