/*
 * Reads four journal record types from JSON and writes them back, with one field table per type as
 * the reading side's description of names, order and presence. The readers pass their table to
 * read_as, and the nested readers are themselves named as value readers in the outer tables, so
 * evidence pulls in scope, which pulls in generation and file references. The write_json overloads
 * spell the same names by hand in the same order, so a change to a table has to be matched there.
 * The serialize functions hand the value to a cache writer instead.
 */
#include "engine/records/journal_evidence.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"

namespace kld::engine {

namespace {

// The readers set the ranges: a sequence of 65535 is accepted, while 65536 is an error and is not
// cut down to 16 bits.
constexpr std::array<FieldSpec<FileReference>, 2> REFERENCE_FIELDS = {{
    KLD_FIELD(FileReference, record, Required, json_read_u64),
    KLD_FIELD(FileReference, sequence, Required, json_read_u16),
}};

// Row order matters because the array form has no names. Swapping two of these rows would still
// parse, as they share one type, but the numbers would land in the wrong members.
constexpr std::array<FieldSpec<JournalGeneration>, 4> GENERATION_FIELDS = {{
    KLD_FIELD(JournalGeneration, maximum_size, Required, json_read_u64),
    KLD_FIELD(JournalGeneration, allocation_delta, Required, json_read_u64),
    KLD_FIELD(JournalGeneration, journal_id, Required, json_read_u64),
    KLD_FIELD(JournalGeneration, lowest_valid_usn, Required, json_read_u64),
}};

// Rows before the last are required in both forms. With the last one Default, an array of 8 or 9
// elements is accepted and one of 7 is refused, so a new required row can't simply go after it.
constexpr std::array<FieldSpec<JournalScope>, 9> SCOPE_FIELDS = {{
    KLD_FIELD(JournalScope, volume_serial, Required, json_read_u64),
    KLD_FIELD(JournalScope, volume_size, Required, json_read_u64),
    KLD_FIELD(JournalScope, root, Required, read_file_reference),
    KLD_FIELD(JournalScope, journal, Required, read_file_reference),
    KLD_FIELD(JournalScope, coverage_start, Required, json_read_u64),
    KLD_FIELD(JournalScope, coverage_end, Required, json_read_u64),
    KLD_FIELD(JournalScope, retained_sha256, Required, json_read_string),
    KLD_FIELD(JournalScope, prefix_omitted, Required, json_read_bool),
    // May be left off the end of the array form.
    KLD_FIELD(JournalScope, generation, Default, deserialize_option_journal_generation),
}};

// Optional differs from Default: an object may lack the scope or historical_path key and the
// member is then none, but the array form still needs 9 elements, with null holding the place of a
// missing value.
constexpr std::array<FieldSpec<JournalNameEvidence>, 9> EVIDENCE_FIELDS = {{
    KLD_FIELD(JournalNameEvidence, scope, Optional, deserialize_option_journal_scope),
    KLD_FIELD(JournalNameEvidence, reference, Required, read_file_reference),
    KLD_FIELD(JournalNameEvidence, parent, Required, read_file_reference),
    KLD_FIELD(JournalNameEvidence, name, Required, json_read_string),
    KLD_FIELD(JournalNameEvidence, historical_path, Optional, deserialize_option_string),
    KLD_FIELD(JournalNameEvidence, event_usn, Required, json_read_u64),
    KLD_FIELD(JournalNameEvidence, event_filetime, Required, json_read_u64),
    KLD_FIELD(JournalNameEvidence, reason, Required, json_read_u32),
    KLD_FIELD(JournalNameEvidence, directory, Required, json_read_bool),
}};

}  // namespace

std::expected<FileReference, JsonError> read_file_reference(JsonReader& r) {
  // Open means that unknown object keys are skipped. The array form stays strict and takes exactly
  // two elements. The last argument is the text that length errors quote.
  return read_as(r, REFERENCE_FIELDS, RecordKind::Open, "struct FileReference");
}
std::expected<JournalGeneration, JsonError> read_journal_generation(JsonReader& r) {
  return read_as(r, GENERATION_FIELDS, RecordKind::Closed, "struct JournalGeneration");
}
std::expected<JournalScope, JsonError> read_journal_scope(JsonReader& r) {
  // Closed turns an unknown key into an error that lists the known names, so adding a member makes
  // older readers of this kind refuse the new text.
  return read_as(r, SCOPE_FIELDS, RecordKind::Closed, "struct JournalScope");
}
std::expected<JournalNameEvidence, JsonError> read_journal_name_evidence(JsonReader& r) {
  return read_as(r, EVIDENCE_FIELDS, RecordKind::Closed, "struct JournalNameEvidence");
}
std::expected<std::optional<JournalGeneration>, JsonError> deserialize_option_journal_generation(
    JsonReader& r) {
  // A JSON null gives none, and other input goes to the plain reader. For generation, a null and a
  // missing key therefore end in the same value.
  return read_optional(r, read_journal_generation);
}
std::expected<std::optional<JournalScope>, JsonError> deserialize_option_journal_scope(
    JsonReader& r) {
  return read_optional(r, read_journal_scope);
}
std::expected<std::optional<JournalNameEvidence>, JsonError>
deserialize_option_journal_name_evidence(JsonReader& r) {
  return read_optional(r, read_journal_name_evidence);
}

std::expected<std::size_t, JsonError> journal_scope_field(std::string_view key) {
  // Positions count from 0 in table order, so "generation" gives 8. Using the readers' own table
  // keeps the two from drifting apart.
  return field_position(SCOPE_FIELDS, key);
}
std::expected<std::size_t, JsonError> journal_generation_field(std::string_view key) {
  return field_position(GENERATION_FIELDS, key);
}
std::expected<std::size_t, JsonError> journal_name_evidence_field(std::string_view key) {
  return field_position(EVIDENCE_FIELDS, key);
}

void write_json(JsonOut& o, const FileReference& v) {
  o.raw("{\"record\":").u64(v.record).raw(",\"sequence\":").u64(v.sequence).raw("}");
}

// Members go out in the order of GENERATION_FIELDS. The leading comma sits in the literal of each
// later member, so the first one must always be written.
void write_json(JsonOut& o, const JournalGeneration& v) {
  o.raw("{\"maximum_size\":").u64(v.maximum_size);
  o.raw(",\"allocation_delta\":").u64(v.allocation_delta);
  o.raw(",\"journal_id\":").u64(v.journal_id);
  o.raw(",\"lowest_valid_usn\":").u64(v.lowest_valid_usn).raw("}");
}

void write_json(JsonOut& o, const JournalScope& v) {
  o.raw("{\"volume_serial\":").u64(v.volume_serial);
  o.raw(",\"volume_size\":").u64(v.volume_size);
  o.raw(",\"root\":");
  write_json(o, v.root);
  o.raw(",\"journal\":");
  write_json(o, v.journal);
  o.raw(",\"coverage_start\":").u64(v.coverage_start);
  o.raw(",\"coverage_end\":").u64(v.coverage_end);
  o.raw(",\"retained_sha256\":").string(v.retained_sha256);
  o.raw(",\"prefix_omitted\":").boolean(v.prefix_omitted);
  // Leaving the key out is lossless, since the reader fills in none. It must remain the last
  // member, matching its Default row.
  if (v.generation) {
    o.raw(",\"generation\":");
    write_json(o, *v.generation);
  }
  o.raw("}");
}

void write_json(JsonOut& o, const JournalNameEvidence& v) {
  o.raw("{\"scope\":");
  // Here none is written as null, so the text keeps its nine members whatever the value holds.
  write_json_or_null(o, v.scope);
  o.raw(",\"reference\":");
  write_json(o, v.reference);
  o.raw(",\"parent\":");
  write_json(o, v.parent);
  o.raw(",\"name\":").string(v.name);
  o.raw(",\"historical_path\":").opt_string(v.historical_path);
  o.raw(",\"event_usn\":").u64(v.event_usn);
  o.raw(",\"event_filetime\":").u64(v.event_filetime);
  // The 32-bit value widens to 64 bits without change. The reader still limits it to u32.
  o.raw(",\"reason\":").u64(v.reason);
  o.raw(",\"directory\":").boolean(v.directory).raw("}");
}

std::expected<void, CacheStreamError> serialize_file_reference(const FileReference& v,
                                                               CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_journal_generation(const JournalGeneration& v,
                                                                   CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_journal_scope(const JournalScope& v,
                                                              CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_journal_name_evidence(const JournalNameEvidence& v,
                                                                      CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
