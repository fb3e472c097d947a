/*
 * Reads and writes one cache entry as JSON. Writing produces an object with a fixed key order;
 * reading accepts that object or an array and is driven by one field table, so a new member has to
 * be added to the table and to write_json alike.
 */
#include "engine/cache/cached_entry.h"

#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/records/candidate_records.h"

namespace kld::engine {

namespace {

// The order here is also the order of elements in the array form, so journal_name, which may be
// left off, has to stay last.
constexpr std::array<FieldSpec<Entry>, 6> ENTRY_FIELDS = {{
    KLD_FIELD(Entry, candidate, Required, read_recovery_candidate),
    KLD_FIELD(Entry, label, Required, json_read_string),
    KLD_FIELD(Entry, base, Required, json_read_u64),
    KLD_FIELD(Entry, directory, Required, json_read_bool),
    KLD_FIELD(Entry, photo, Optional, deserialize_option_photo_metadata),
    KLD_FIELD(Entry, journal_name, Default, deserialize_option_journal_name_evidence),
}};

}  // namespace

std::expected<Entry, JsonError> read_cache_entry(JsonReader& r) {
  return read_as(r, ENTRY_FIELDS, RecordKind::Open, "struct Entry");
}

void serialize_entry_photo_field(JsonOut& o, const std::optional<PhotoMetadata>& photo) {
  o.raw(",\"photo\":");
  write_json_or_null(o, photo);
}

void serialize_entry_journal_name_field(JsonOut& o, const JournalNameEvidence& evidence) {
  o.raw(",\"journal_name\":");
  write_json(o, evidence);
}

void write_json(JsonOut& o, const Entry& v) {
  o.raw("{\"candidate\":");
  write_json(o, v.candidate);
  o.raw(",\"label\":").string(v.label);
  o.raw(",\"base\":").u64(v.base);
  o.raw(",\"directory\":").boolean(v.directory);
  serialize_entry_photo_field(o, v.photo);
  // An empty photo is still written, as null, while an empty journal_name leaves no key.
  if (v.journal_name) serialize_entry_journal_name_field(o, *v.journal_name);
  o.raw("}");
}

std::expected<void, CacheStreamError> write_cache_entry(OutputBuffer& out, const Entry& v) {
  CacheValueWriter w(out, CACHE_ENTRY_BUDGET);
  return serialize_value(v, w);
}

}  // namespace kld::engine
