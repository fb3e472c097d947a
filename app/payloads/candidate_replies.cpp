/*
 * Turns candidate rows, journal views, photo metadata and RAW checks into JSON replies. The write
 * functions each put one value into the JsonOut they are given, and they nest: an indexed row
 * writes a candidate row, which writes its photo metadata and journal name, which writes its
 * scope. The encode functions take their data by value, hand a writer to engine::encode_reply and
 * return its text. Members come out in the order of the calls, so moving a line changes the bytes
 * of the reply, which the tests compare in full.
 */
#include "app/payloads/candidate_replies.h"

#include "app/payloads/page_replies.h"

namespace kld::app {

using engine::ObjectWriter;

ReplyStatus write_journal_scope(JsonOut& o, const store::JournalScopeDisplay& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "volume_serial", v.volume_serial);
  engine::write_string_field(w, "journal_reference", v.journal_reference);
  engine::write_string_field(w, "coverage_start", v.coverage_start);
  engine::write_string_field(w, "coverage_end", v.coverage_end);
  engine::write_string_field(w, "retained_sha256", v.retained_sha256);
  engine::write_bool_field(w, "prefix_omitted", v.prefix_omitted);
  // An absent value leaves no key behind, not even a null, so a scope without these two ends at
  // prefix_omitted. The checks also guard the dereferences.
  if (v.journal_id) engine::write_string_field(w, "journal_id", *v.journal_id);
  if (v.lowest_valid_usn) engine::write_string_field(w, "lowest_valid_usn", *v.lowest_valid_usn);
  return w.end();
}

ReplyStatus write_journal_name(JsonOut& o, const store::JournalNameDisplay& v) {
  ObjectWriter w(o);
  if (v.scope) engine::write_record_field(w, "scope", *v.scope, write_journal_scope);
  // A call, not a plain field: the tests set the name on the view's evidence and find it here.
  engine::write_string_field(w, "name", v.name());
  engine::write_optional_string_field(w, "historical_path", v.historical_path());
  engine::write_optional_string_field(w, "original_name", v.original_name);
  engine::write_string_field(w, "reference", v.reference);
  engine::write_string_field(w, "parent", v.parent);
  engine::write_string_field(w, "event_usn", v.event_usn);
  engine::write_string_field(w, "event_filetime", v.event_filetime);
  engine::write_u32_field(w, "reason", v.reason);
  engine::write_bool_field(w, "directory", v.directory);
  engine::write_bool_field(w, "journal_only", v.journal_only);
  return w.end();
}

ReplyStatus write_photo_metadata(JsonOut& o, const PhotoMetadata& v) {
  // The outcome is read back from the output after the write, which gives this function the
  // signature that write_record_field takes for a nested record.
  write_json(o, v);
  return engine::reply_status(o);
}

// Absence takes three forms that a reader of the reply can tell apart. With nothing set, offset
// gives an empty string, physical_start gives null, and physical_view gives no key at all.
ReplyStatus write_candidate_row(JsonOut& o, const CandidateRow& row) {
  ObjectWriter w(o);
  engine::write_string_field(w, "id", row.id);
  engine::write_string_field(w, "name", row.name);
  engine::write_string_field(w, "path", row.path);
  engine::write_string_field(w, "kind", row.kind);
  engine::write_string_field(w, "size", row.size);
  engine::write_string_field(w, "offset", row.offset);
  engine::write_optional_string_field(w, "physical_start", row.physical_start);
  if (row.physical_view) engine::write_string_field(w, "physical_view", *row.physical_view);
  engine::write_bool_field(w, "physical_contiguous", row.physical_contiguous);
  engine::write_bool_field(w, "metadata_suspect", row.metadata_suspect);
  if (row.created) engine::write_string_field(w, "created", *row.created);
  engine::write_optional_string_field(w, "modified", row.modified);
  if (row.photo) engine::write_record_field(w, "photo", *row.photo, write_photo_metadata);
  engine::write_string_field(w, "status", row.status);
  engine::write_string_field(w, "detail", row.detail);
  engine::write_string_field(w, "deletion", row.deletion);
  engine::write_bool_field(w, "recoverable", row.recoverable);
  // The key is written only under this check, so its value can be the literal true; a missing key
  // stands for false.
  if (row.integrity_only) engine::write_bool_field(w, "integrity_only", true);
  engine::write_string_list_field(w, "folders", row.folders);
  engine::write_bool_field(w, "path_uncertain", row.path_uncertain);
  engine::write_bool_field(w, "directory", row.directory);
  if (row.journal_name) {
    engine::write_record_field(w, "journal_name", *row.journal_name, write_journal_name);
  }
  if (row.generated_name) engine::write_bool_field(w, "generated_name", true);
  return w.end();
}

ReplyText encode_candidate_row(CandidateRow row) {
  return engine::encode_reply([&](JsonOut& o) { return write_candidate_row(o, row); });
}

ReplyText encode_photo_metadata(PhotoMetadata photo) {
  return engine::encode_reply([&](JsonOut& o) { return write_photo_metadata(o, photo); });
}

ReplyStatus write_photo_batch_row(JsonOut& o, const PhotoBatchRow& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "id", v.id);
  // Absent members are null here, not left out as in a candidate row, so a batch row has the same
  // four keys whether the photo was read or not.
  engine::write_optional_record_field(w, "photo", v.photo, write_photo_metadata);
  engine::write_optional_string_field(w, "error", v.error);
  engine::write_optional_record_field(w, "published_stamp", v.published_stamp, write_query_stamp);
  return w.end();
}

ReplyStatus write_raw_validation_row(JsonOut& o, const RawValidationRow& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "id", v.id);
  engine::write_string_field(w, "name", v.name);
  {
    // This inner object is written inside the member that w has just opened, so it must end before
    // w does. The braces keep d from being used after that.
    ObjectWriter d(w.member("decode"));
    engine::write_string_field(d, "status", v.decode.status);
    engine::write_u32_field(d, "width", v.decode.width);
    engine::write_u32_field(d, "height", v.decode.height);
    engine::write_u32_field(d, "data_errors", v.decode.data_errors);
    engine::write_bool_field(d, "layout_checked", v.decode.layout_checked);
    engine::write_string_field(d, "note", v.decode.note);
    d.end();
  }
  return w.end();
}

ReplyStatus write_indexed_row(JsonOut& o, const IndexedRow& v) {
  // The pair is a bare array, so its brackets and comma are written by hand, and the index is a
  // JSON number, not a string. If the row fails, its status is returned at once and the closing
  // bracket is not written.
  o.raw("[").u64(v.first).raw(",");
  if (auto r = write_candidate_row(o, v.second); !r) return r;
  o.raw("]");
  return engine::reply_status(o);
}

namespace {

// A whole-list reply: room for the rows is taken once, about what a row
// writes, so a page does not grow its buffer row by row.
template <class List, class Writer>
ReplyText encode_list(const List& items, Writer&& writer, std::size_t bytes_each) {
  // Three rows at 512 bytes each ask for REPLY_INITIAL_BYTES + 1536; an empty list asks for
  // REPLY_INITIAL_BYTES alone.
  return engine::encode_reply(
      [&](JsonOut& o) { return engine::write_record_list(o, items, writer); },
      engine::REPLY_INITIAL_BYTES + items.size() * bytes_each);
}

}  // namespace

ReplyText encode_candidate_rows(std::vector<CandidateRow> rows) {
  return encode_list(rows, write_candidate_row, 512);
}
ReplyText encode_indexed_rows(std::vector<IndexedRow> rows) {
  return encode_list(rows, write_indexed_row, 512);
}
ReplyText encode_photo_batch(std::vector<PhotoBatchRow> rows) {
  return encode_list(rows, write_photo_batch_row, 512);
}
ReplyText encode_raw_validations(std::vector<RawValidationRow> rows) {
  // A RAW row is much shorter than a candidate row: the first one in the tests takes about 140
  // bytes.
  return encode_list(rows, write_raw_validation_row, 192);
}
ReplyText encode_text_list(std::vector<std::string> texts) {
  // A 36-character id with its two quotes and a comma takes 39 bytes, just within the 40 counted
  // for each text.
  return engine::encode_reply([&](JsonOut& o) { engine::write_text_list(o, texts); },
                              engine::REPLY_INITIAL_BYTES + texts.size() * 40);
}

}  // namespace kld::app
