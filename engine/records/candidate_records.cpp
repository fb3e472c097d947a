/*
 * Reads and writes the JSON of a recovery candidate and its timestamps. Reading is driven by two
 * field tables handed to read_record, which say for each key whether it may be absent and which
 * reader takes its value; writing is spelled out by hand in the same key order. Nested values go
 * to the readers and write_json overloads of their own types. Nothing ties the two directions
 * together at compile time, so a new or renamed member needs both its table row and its writer
 * line.
 */
#include "engine/records/candidate_records.h"

#include "engine/json/json_values.h"
#include "engine/records/evidence_records.h"
#include "engine/records/fs_records.h"
#include "engine/records/health_records.h"

namespace kld::engine {

namespace {

// Row order affects behaviour: when several required keys are missing, the first one in this table
// is reported, so a text without source_id and deleted fails on source_id.
constexpr std::array<FieldSpec<RecoveryCandidate>, 12> CANDIDATE_FIELDS = {{
    KLD_FIELD(RecoveryCandidate, id, Required, json_read_uuid),
    KLD_FIELD(RecoveryCandidate, source_id, Required, json_read_uuid),
    KLD_FIELD(RecoveryCandidate, filesystem, Required, read_file_system_kind),
    KLD_FIELD(RecoveryCandidate, filesystem_object, Required, read_file_system_object_id),
    KLD_FIELD(RecoveryCandidate, original_name, Optional, deserialize_option_string),
    KLD_FIELD(RecoveryCandidate, original_path, Optional, deserialize_option_string),
    KLD_FIELD(RecoveryCandidate, path_uncertain, Required, json_read_bool),
    KLD_FIELD(RecoveryCandidate, logical_size, Optional, deserialize_option_u64),
    KLD_FIELD(RecoveryCandidate, deleted, Required, json_read_bool),
    KLD_FIELD(RecoveryCandidate, timestamps, Required, read_candidate_timestamps),
    KLD_FIELD(RecoveryCandidate, evidence, Required, read_recovery_evidence),
    KLD_FIELD(RecoveryCandidate, health, Required, read_recovery_health),
}};

// Each row is Optional, so an empty object reads as all absent. The array form goes by position
// and still needs all six elements.
constexpr std::array<FieldSpec<CandidateTimestamps>, 6> TIMESTAMP_FIELDS = {{
    KLD_FIELD(CandidateTimestamps, created, Optional, deserialize_option_i64),
    KLD_FIELD(CandidateTimestamps, modified, Optional, deserialize_option_i64),
    KLD_FIELD(CandidateTimestamps, accessed, Optional, deserialize_option_i64),
    KLD_FIELD(CandidateTimestamps, created_iso, Optional, deserialize_option_string),
    KLD_FIELD(CandidateTimestamps, modified_iso, Optional, deserialize_option_string),
    KLD_FIELD(CandidateTimestamps, accessed_iso, Optional, deserialize_option_string),
}};

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

// Optional keys that are missing keep the std::nullopt of the fresh record, and on an error the
// partly filled record is dropped. RecordKind::Open lets keys outside the table be skipped.
std::expected<RecoveryCandidate, JsonError> read_recovery_candidate(JsonReader& r) {
  RecoveryCandidate out;
  if (auto v = read_record(r, CANDIDATE_FIELDS, out, RecordKind::Open, "struct RecoveryCandidate");
      !v) {
    return std::unexpected(v.error());
  }
  return out;
}

std::expected<CandidateTimestamps, JsonError> read_candidate_timestamps(JsonReader& r) {
  CandidateTimestamps out;
  if (auto v =
          read_record(r, TIMESTAMP_FIELDS, out, RecordKind::Open, "struct CandidateTimestamps");
      !v) {
    return std::unexpected(v.error());
  }
  return out;
}

void write_uuid(JsonOut& o, const kld::base::Uuid& u) {
  // The buffer ends up exactly full: 32 digits, 4 hyphens and 2 quotes. There is no room for a
  // terminator, so the length n has to go along with the pointer.
  char text[38];
  std::size_t n = 0;
  text[n++] = '"';
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = HEX[u.bytes[i] >> 4];
    text[n++] = HEX[u.bytes[i] & 0xF];
  }
  text[n++] = '"';
  o.raw(std::string_view(text, n));
}

// Absent values are written as null, not left out, so the output has all six keys.
void write_json(JsonOut& o, const CandidateTimestamps& v) {
  o.raw("{\"created\":").opt_i64(v.created);
  o.raw(",\"modified\":").opt_i64(v.modified);
  o.raw(",\"accessed\":").opt_i64(v.accessed);
  o.raw(",\"created_iso\":").opt_string(v.created_iso);
  o.raw(",\"modified_iso\":").opt_string(v.modified_iso);
  o.raw(",\"accessed_iso\":").opt_string(v.accessed_iso).raw("}");
}

// Each key literal after the first carries the comma before it, so id has to stay first unless the
// literals change too.
void write_json(JsonOut& o, const RecoveryCandidate& v) {
  o.raw("{\"id\":");
  write_uuid(o, v.id);
  o.raw(",\"source_id\":");
  write_uuid(o, v.source_id);
  o.raw(",\"filesystem\":");
  write_json(o, v.filesystem);
  o.raw(",\"filesystem_object\":");
  write_json(o, v.filesystem_object);
  o.raw(",\"original_name\":").opt_string(v.original_name);
  o.raw(",\"original_path\":").opt_string(v.original_path);
  o.raw(",\"path_uncertain\":").boolean(v.path_uncertain);
  o.raw(",\"logical_size\":").opt_u64(v.logical_size);
  o.raw(",\"deleted\":").boolean(v.deleted);
  o.raw(",\"timestamps\":");
  write_json(o, v.timestamps);
  o.raw(",\"evidence\":");
  write_json(o, v.evidence);
  o.raw(",\"health\":");
  write_json(o, v.health);
  o.raw("}");
}

// A text exactly as long as the writer's remaining budget still succeeds; one byte more returns an
// error.
std::expected<void, CacheStreamError> serialize_recovery_candidate(const RecoveryCandidate& v,
                                                                   CacheValueWriter& w) {
  return serialize_value(v, w);
}

std::expected<void, CacheStreamError> serialize_candidate_timestamps(const CandidateTimestamps& v,
                                                                     CacheValueWriter& w) {
  return serialize_value(v, w);
}

}  // namespace kld::engine
