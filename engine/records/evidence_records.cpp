/*
 * Converts the evidence gathered about a recoverable item between its structs and JSON: metadata,
 * extents, allocation, content, storage and diagnostics, all held by one enclosing record. Enums
 * travel as texts from shared tables, which serve the text lookup, the parser and the writer
 * alike. Reading runs from the outer field table into a reader for each part, and writing follows
 * the same nesting through the write_json overloads. Most fields are written in every case, but
 * three extent fields appear only when they have something to say, and the reader's table allows
 * for that.
 */
#include "engine/records/evidence_records.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/records/health_records.h"

namespace kld::engine {

namespace {

// The enum's numeric value is the index into the table, so the texts must stand in the order of
// the enumerators, counted from 0 without gaps. The table must have at least one entry, because
// the fallback reads the last.
template <class E, std::size_t N>
std::string_view text_of(E v, const std::array<std::string_view, N>& texts) {
  const auto i = static_cast<std::size_t>(v);
  // A value outside the table gets the last text instead of reading past the end: with three
  // texts, value 7 gives texts[2]. A negative value becomes a huge index in the cast and ends up
  // there too.
  return i < N ? texts[i] : texts[N - 1];
}

// The text is put between quotes without escaping, so table texts must not hold quotes,
// backslashes or control characters. An out-of-range value is written as the last text and
// therefore reads back as the last enumerator, not as the value it had.
template <class E, std::size_t N>
void write_enum(JsonOut& o, E v, const std::array<std::string_view, N>& texts) {
  o.raw("\"").raw(text_of(v, texts)).raw("\"");
}

}  // namespace

// The view returned points at the text named by the table entry, so nothing is allocated and the
// caller has nothing to free.
std::string_view evidence_source_text(EvidenceSource v) {
  return text_of(v, EVIDENCE_SOURCE_TEXTS);
}
std::string_view zero_assessment_text(ZeroAssessment v) {
  return text_of(v, ZERO_ASSESSMENT_TEXTS);
}
std::string_view storage_device_kind_text(StorageDeviceKind v) {
  return text_of(v, STORAGE_DEVICE_KIND_TEXTS);
}
std::string_view diagnostic_severity_text(DiagnosticSeverity v) {
  return text_of(v, DIAGNOSTIC_SEVERITY_TEXTS);
}

// The inverse of the text functions, for a text the caller already holds. It searches the same
// table, so adding an enumerator with its text extends both directions at once. A text that is not
// accepted comes back as a JsonError.
std::expected<EvidenceSource, JsonError> evidence_source_variant(std::string_view text) {
  return enum_from_text<EvidenceSource>(text, EVIDENCE_SOURCE_TEXTS);
}
std::expected<ZeroAssessment, JsonError> zero_assessment_variant(std::string_view text) {
  return enum_from_text<ZeroAssessment>(text, ZERO_ASSESSMENT_TEXTS);
}
std::expected<StorageDeviceKind, JsonError> storage_device_kind_variant(std::string_view text) {
  return enum_from_text<StorageDeviceKind>(text, STORAGE_DEVICE_KIND_TEXTS);
}
std::expected<DiagnosticSeverity, JsonError> diagnostic_severity_variant(std::string_view text) {
  return enum_from_text<DiagnosticSeverity>(text, DIAGNOSTIC_SEVERITY_TEXTS);
}

// Takes the value straight from the reader, where the variant functions take a text. Renaming an
// entry in one of the tables changes what is written and what is accepted together, so JSON saved
// under the old name is affected.
std::expected<EvidenceSource, JsonError> read_evidence_source(JsonReader& r) {
  return read_enum_as<EvidenceSource>(r, EVIDENCE_SOURCE_TEXTS);
}
std::expected<ZeroAssessment, JsonError> read_zero_assessment(JsonReader& r) {
  return read_enum_as<ZeroAssessment>(r, ZERO_ASSESSMENT_TEXTS);
}
std::expected<StorageDeviceKind, JsonError> read_storage_device_kind(JsonReader& r) {
  return read_enum_as<StorageDeviceKind>(r, STORAGE_DEVICE_KIND_TEXTS);
}
std::expected<DiagnosticSeverity, JsonError> read_diagnostic_severity(JsonReader& r) {
  return read_enum_as<DiagnosticSeverity>(r, DIAGNOSTIC_SEVERITY_TEXTS);
}
// Needed by the content table, where zero_assessment is the one enum field that may be empty.
std::expected<std::optional<ZeroAssessment>, JsonError> deserialize_option_zero_assessment(
    JsonReader& r) {
  return read_optional(r, read_zero_assessment);
}

namespace {

// The return type is deduced, so this function has to be defined before the table below names it.
// The token is not checked here first; json_read_list deals with input that is not an array.
auto visit_recovery_diagnostic_seq(JsonReader& r) {
  return json_read_list(r, read_recovery_diagnostic);
}

// metadata_only and source are marked Default and the six parts Required, so a record may lack the
// first two but not a whole part. To add a part, supply a reader, a write_json overload, an entry
// here with the count raised, and the key in the RecoveryEvidence writer.
constexpr std::array<FieldSpec<RecoveryEvidence>, 8> EVIDENCE_FIELDS = {{
    KLD_FIELD(RecoveryEvidence, metadata_only, Default, json_read_bool),
    KLD_FIELD(RecoveryEvidence, source, Default, read_evidence_source),
    KLD_FIELD(RecoveryEvidence, metadata, Required, read_metadata_evidence),
    KLD_FIELD(RecoveryEvidence, extents, Required, read_extent_evidence),
    KLD_FIELD(RecoveryEvidence, allocation, Required, read_allocation_evidence),
    KLD_FIELD(RecoveryEvidence, content, Required, read_content_evidence),
    KLD_FIELD(RecoveryEvidence, storage, Required, read_storage_evidence),
    KLD_FIELD(RecoveryEvidence, diagnostics, Required, visit_recovery_diagnostic_seq),
}};

// logical_size is the one Optional entry, and it is read independently of logical_size_available.
// The table does not tie the two together, so a consumer should test the optional itself before
// using the size.
constexpr std::array<FieldSpec<MetadataEvidence>, 7> METADATA_FIELDS = {{
    KLD_FIELD(MetadataEvidence, valid_record, Required, json_read_bool),
    KLD_FIELD(MetadataEvidence, filename_available, Required, json_read_bool),
    KLD_FIELD(MetadataEvidence, original_parent_available, Required, json_read_bool),
    KLD_FIELD(MetadataEvidence, parent_reference_valid, Required, json_read_bool),
    KLD_FIELD(MetadataEvidence, logical_size_available, Required, json_read_bool),
    KLD_FIELD(MetadataEvidence, logical_size, Optional, deserialize_option_u64),
    KLD_FIELD(MetadataEvidence, timestamps_available, Required, json_read_bool),
}};

// Three entries must not become Required: lznt1_layout, lznt1_read_error and unsupported_encoding.
// write_json leaves them out in their usual state, so ordinary output would no longer read back.
// The other Default and Optional entries are always written, and their marks matter only for input
// that lacks the key.
constexpr std::array<FieldSpec<ExtentEvidence>, 18> EXTENT_FIELDS = {{
    KLD_FIELD(ExtentEvidence, layout_start, Optional, deserialize_option_u64),
    KLD_FIELD(ExtentEvidence, layout_contiguous, Default, json_read_bool),
    KLD_FIELD(ExtentEvidence, resident, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, complete, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, extent_count, Required, json_read_u32),
    KLD_FIELD(ExtentEvidence, total_clusters, Optional, deserialize_option_u64),
    KLD_FIELD(ExtentEvidence, expected_clusters, Optional, deserialize_option_u64),
    KLD_FIELD(ExtentEvidence, sparse, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, compressed, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, lznt1_layout, Optional, deserialize_option_digest),
    KLD_FIELD(ExtentEvidence, lznt1_read_error, Default, json_read_bool),
    KLD_FIELD(ExtentEvidence, unsupported_encoding, Default, json_read_bool),
    KLD_FIELD(ExtentEvidence, encrypted, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, chain_known, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, heuristic, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, start_inferred, Required, json_read_bool),
    KLD_FIELD(ExtentEvidence, stale, Default, json_read_bool),
    KLD_FIELD(ExtentEvidence, unreadable_bytes, Default, json_read_u64),
}};

// The four counts are read one by one and none is computed from the others, so a change to one
// count has to be carried into the rest by whoever fills the record.
constexpr std::array<FieldSpec<AllocationEvidence>, 5> ALLOCATION_FIELDS = {{
    KLD_FIELD(AllocationEvidence, clusters_total, Required, json_read_u64),
    KLD_FIELD(AllocationEvidence, clusters_free, Required, json_read_u64),
    KLD_FIELD(AllocationEvidence, clusters_allocated, Required, json_read_u64),
    KLD_FIELD(AllocationEvidence, clusters_unknown, Required, json_read_u64),
    KLD_FIELD(AllocationEvidence, map_available, Required, json_read_bool),
}};

// The five Optional entries each have a deserialize_option reader, so a result that was not
// obtained stays distinct from a real one: an empty zero_block_ratio is not a ratio of 0.
constexpr std::array<FieldSpec<ContentEvidence>, 7> CONTENT_FIELDS = {{
    KLD_FIELD(ContentEvidence, detected_type, Optional, deserialize_option_file_type_detection),
    KLD_FIELD(ContentEvidence, expected_type, Optional, deserialize_option_file_type_detection),
    KLD_FIELD(ContentEvidence, validation, Optional, deserialize_option_validation_result),
    KLD_FIELD(ContentEvidence, zero_block_ratio, Optional, deserialize_option_f64),
    KLD_FIELD(ContentEvidence, bytes_examined, Required, json_read_u64),
    KLD_FIELD(ContentEvidence, head_is_zero, Required, json_read_bool),
    KLD_FIELD(ContentEvidence, zero_assessment, Optional, deserialize_option_zero_assessment),
}};

// rotational and trim_supported have three states: true, false and not known. Testing the optional
// alone tells whether a value is present, not whether it is true.
constexpr std::array<FieldSpec<StorageEvidence>, 4> STORAGE_FIELDS = {{
    KLD_FIELD(StorageEvidence, device_kind, Required, read_storage_device_kind),
    KLD_FIELD(StorageEvidence, rotational, Optional, deserialize_option_bool),
    KLD_FIELD(StorageEvidence, trim_supported, Optional, deserialize_option_bool),
    KLD_FIELD(StorageEvidence, trim_state_known, Required, json_read_bool),
}};

constexpr std::array<FieldSpec<RecoveryDiagnostic>, 2> DIAGNOSTIC_FIELDS = {{
    KLD_FIELD(RecoveryDiagnostic, severity, Required, read_diagnostic_severity),
    KLD_FIELD(RecoveryDiagnostic, message, Required, json_read_string),
}};

}  // namespace

// The outermost reader. read_as walks EVIDENCE_FIELDS, and the part readers below are called from
// there, so an error deep inside a part reaches the caller through this function's result. The
// parts can also be read on their own.
std::expected<RecoveryEvidence, JsonError> read_recovery_evidence(JsonReader& r) {
  return read_as(r, EVIDENCE_FIELDS, RecordKind::Open, "struct RecoveryEvidence");
}
std::expected<MetadataEvidence, JsonError> read_metadata_evidence(JsonReader& r) {
  return read_as(r, METADATA_FIELDS, RecordKind::Open, "struct MetadataEvidence");
}
std::expected<ExtentEvidence, JsonError> read_extent_evidence(JsonReader& r) {
  return read_as(r, EXTENT_FIELDS, RecordKind::Open, "struct ExtentEvidence");
}
// Called through EVIDENCE_FIELDS for the allocation part, and usable alone for a bare allocation
// object.
std::expected<AllocationEvidence, JsonError> read_allocation_evidence(JsonReader& r) {
  return read_as(r, ALLOCATION_FIELDS, RecordKind::Open, "struct AllocationEvidence");
}
std::expected<ContentEvidence, JsonError> read_content_evidence(JsonReader& r) {
  return read_as(r, CONTENT_FIELDS, RecordKind::Open, "struct ContentEvidence");
}
std::expected<StorageEvidence, JsonError> read_storage_evidence(JsonReader& r) {
  return read_as(r, STORAGE_FIELDS, RecordKind::Open, "struct StorageEvidence");
}
// Called once for each element of the diagnostics list.
std::expected<RecoveryDiagnostic, JsonError> read_recovery_diagnostic(JsonReader& r) {
  return read_as(r, DIAGNOSTIC_FIELDS, RecordKind::Open, "struct RecoveryDiagnostic");
}

// The enum overloads share the name write_json with the record overloads, so record writers and
// generic helpers such as write_json_or_null can treat an enum like any other value. Each one
// binds its enum to its table; pairing the wrong table would compile and write wrong texts.
void write_json(JsonOut& o, EvidenceSource v) { write_enum(o, v, EVIDENCE_SOURCE_TEXTS); }
void write_json(JsonOut& o, ZeroAssessment v) { write_enum(o, v, ZERO_ASSESSMENT_TEXTS); }
void write_json(JsonOut& o, StorageDeviceKind v) { write_enum(o, v, STORAGE_DEVICE_KIND_TEXTS); }
void write_json(JsonOut& o, DiagnosticSeverity v) { write_enum(o, v, DIAGNOSTIC_SEVERITY_TEXTS); }

void write_json(JsonOut& o, const MetadataEvidence& v) {
  o.raw("{\"valid_record\":").boolean(v.valid_record);
  o.raw(",\"filename_available\":").boolean(v.filename_available);
  o.raw(",\"original_parent_available\":").boolean(v.original_parent_available);
  o.raw(",\"parent_reference_valid\":").boolean(v.parent_reference_valid);
  o.raw(",\"logical_size_available\":").boolean(v.logical_size_available);
  // The key is written even when there is no size, so its place in the text is fixed.
  o.raw(",\"logical_size\":").opt_u64(v.logical_size);
  o.raw(",\"timestamps_available\":").boolean(v.timestamps_available).raw("}");
}

// Apart from the three conditional fields in the middle, each key is written every time, in the
// order of EXTENT_FIELDS.
void write_json(JsonOut& o, const ExtentEvidence& v) {
  o.raw("{\"layout_start\":").opt_u64(v.layout_start);
  o.raw(",\"layout_contiguous\":").boolean(v.layout_contiguous);
  o.raw(",\"resident\":").boolean(v.resident);
  o.raw(",\"complete\":").boolean(v.complete);
  o.raw(",\"extent_count\":").u64(v.extent_count);
  o.raw(",\"total_clusters\":").opt_u64(v.total_clusters);
  o.raw(",\"expected_clusters\":").opt_u64(v.expected_clusters);
  o.raw(",\"sparse\":").boolean(v.sparse);
  o.raw(",\"compressed\":").boolean(v.compressed);
  // Left out in their usual state: no digest, no read error, no odd encoding.
  if (v.lznt1_layout) o.raw(",\"lznt1_layout\":").byte_array(v.lznt1_layout->data(), 32);
  // Written only when true, so the value is part of the literal. The comma in front belongs to the
  // skipped piece: with all three left out, "compressed" is followed directly by "encrypted" and
  // the text stays valid JSON.
  if (v.lznt1_read_error) o.raw(",\"lznt1_read_error\":true");
  if (v.unsupported_encoding) o.raw(",\"unsupported_encoding\":true");
  o.raw(",\"encrypted\":").boolean(v.encrypted);
  o.raw(",\"chain_known\":").boolean(v.chain_known);
  o.raw(",\"heuristic\":").boolean(v.heuristic);
  o.raw(",\"start_inferred\":").boolean(v.start_inferred);
  o.raw(",\"stale\":").boolean(v.stale);
  o.raw(",\"unreadable_bytes\":").u64(v.unreadable_bytes).raw("}");
}

void write_json(JsonOut& o, const AllocationEvidence& v) {
  o.raw("{\"clusters_total\":").u64(v.clusters_total);
  o.raw(",\"clusters_free\":").u64(v.clusters_free);
  o.raw(",\"clusters_allocated\":").u64(v.clusters_allocated);
  o.raw(",\"clusters_unknown\":").u64(v.clusters_unknown);
  o.raw(",\"map_available\":").boolean(v.map_available).raw("}");
}

// The nested values may be missing, so they go through write_json_or_null, which needs a
// write_json overload for the type inside each optional. Those calls are separate statements, and
// the chain on o starts again after each one.
void write_json(JsonOut& o, const ContentEvidence& v) {
  o.raw("{\"detected_type\":");
  write_json_or_null(o, v.detected_type);
  o.raw(",\"expected_type\":");
  write_json_or_null(o, v.expected_type);
  o.raw(",\"validation\":");
  write_json_or_null(o, v.validation);
  // An empty ratio still leaves its key in the text, with null as the value.
  o.raw(",\"zero_block_ratio\":").f64_or_null(v.zero_block_ratio);
  o.raw(",\"bytes_examined\":").u64(v.bytes_examined);
  o.raw(",\"head_is_zero\":").boolean(v.head_is_zero);
  o.raw(",\"zero_assessment\":");
  write_json_or_null(o, v.zero_assessment);
  o.raw("}");
}

// device_kind is not optional and always yields a text, while the two optional flags go through
// opt_bool so that an unknown flag is not written as false.
void write_json(JsonOut& o, const StorageEvidence& v) {
  o.raw("{\"device_kind\":");
  write_json(o, v.device_kind);
  o.raw(",\"rotational\":").opt_bool(v.rotational);
  o.raw(",\"trim_supported\":").opt_bool(v.trim_supported);
  o.raw(",\"trim_state_known\":").boolean(v.trim_state_known).raw("}");
}

// The message is escaped by string(), unlike the severity, whose text comes from a fixed table.
void write_json(JsonOut& o, const RecoveryDiagnostic& v) {
  o.raw("{\"severity\":");
  write_json(o, v.severity);
  o.raw(",\"message\":").string(v.message).raw("}");
}

// Each part writes its own braces, so this function adds only the keys and commas between them and
// the outer pair. A part's writer must therefore end with its closing brace and no trailing comma.
void write_json(JsonOut& o, const RecoveryEvidence& v) {
  // The write_json overloads return void, so the chain has to stop at "source" and the enum is
  // written by a call of its own.
  o.raw("{\"metadata_only\":").boolean(v.metadata_only).raw(",\"source\":");
  write_json(o, v.source);
  o.raw(",\"metadata\":");
  write_json(o, v.metadata);
  o.raw(",\"extents\":");
  write_json(o, v.extents);
  o.raw(",\"allocation\":");
  write_json(o, v.allocation);
  o.raw(",\"content\":");
  write_json(o, v.content);
  o.raw(",\"storage\":");
  write_json(o, v.storage);
  o.raw(",\"diagnostics\":");
  // The elements are written by the RecoveryDiagnostic overload above. The list keeps its order,
  // and the key is present even when there are no diagnostics.
  write_json_array(o, v.diagnostics);
  o.raw("}");
}

// Hands the whole record to serialize_value in one call, parts included, so the functions below
// are for storing a single part. A failure is reported only through the return value.
std::expected<void, CacheStreamError> serialize_recovery_evidence(const RecoveryEvidence& v,
                                                                  CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_metadata_evidence(const MetadataEvidence& v,
                                                                  CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_extent_evidence(const ExtentEvidence& v,
                                                                CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_allocation_evidence(const AllocationEvidence& v,
                                                                    CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_content_evidence(const ContentEvidence& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
std::expected<void, CacheStreamError> serialize_storage_evidence(const StorageEvidence& v,
                                                                 CacheValueWriter& w) {
  return serialize_value(v, w);
}
// Stores one diagnostic by itself; diagnostics inside a RecoveryEvidence are written with their
// record and do not pass through here.
std::expected<void, CacheStreamError> serialize_recovery_diagnostic(const RecoveryDiagnostic& v,
                                                                    CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
