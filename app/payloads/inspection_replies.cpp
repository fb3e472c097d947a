/*
 * Writes what the preview pane's tools found about candidates as JSON objects. Small local writers
 * handle the nested evidence, the public writers compose them into an inspection, a comparison or
 * a preview, and the encode functions wrap those into whole reply texts. Byte counts and offsets
 * travel as strings, and the order of the write calls is the order of the members, which the tests
 * compare byte for byte. A new field therefore needs its place chosen here and in the expected
 * texts.
 */
#include "app/payloads/inspection_replies.h"

#include <utility>

#include "app/payloads/candidate_replies.h"

namespace kld::app {

using engine::ObjectWriter;

namespace {

// Serves both the acquisition coverage and the request evidence, so a change to its members alters
// two places of the integrity report.
ReplyStatus write_range(JsonOut& o, const engine::EvidenceRange& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "source_offset", v.source_offset);
  engine::write_string_field(w, "volume_offset", v.volume_offset);
  engine::write_string_field(w, "length", v.length);
  engine::write_string_field(w, "state", v.state);
  return w.end();
}

// An owner may be known by reference alone; its name is then null, as in
// {"reference":"fat:64","name":null,"overlap_bytes":"512"}.
ReplyStatus write_owner(JsonOut& o, const engine::OwnerObservation& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "reference", v.reference);
  engine::write_optional_string_field(w, "name", v.name);
  engine::write_string_field(w, "overlap_bytes", v.overlap_bytes);
  return w.end();
}

// Two number forms meet here: examined, total, skipped and overlap_bytes are quoted strings, while
// the index counters and matches are bare numbers. A reader has to treat them differently, so
// changing the type of one changes the format.
ReplyStatus write_owner_scan(JsonOut& o, const engine::OwnerScanReport& v) {
  ObjectWriter w(o);
  engine::write_bool_field(w, "directory_positions", v.directory_positions);
  engine::write_string_field(w, "examined", v.examined);
  engine::write_string_field(w, "total", v.total);
  engine::write_string_field(w, "skipped", v.skipped);
  engine::write_bool_field(w, "limited", v.limited);
  engine::write_u64_field(w, "indexed_owners", v.indexed_owners);
  engine::write_u64_field(w, "indexed_ranges", v.indexed_ranges);
  engine::write_u64_field(w, "index_pages", v.index_pages);
  engine::write_bool_field(w, "can_continue", v.can_continue);
  engine::write_bool_field(w, "query_limited", v.query_limited);
  engine::write_bool_field(w, "indexed", v.indexed);
  engine::write_u64_field(w, "matches", v.matches);
  engine::write_string_field(w, "overlap_bytes", v.overlap_bytes);
  engine::write_record_list_field(w, "owners", v.owners, write_owner);
  return w.end();
}

ReplyStatus write_coverage(JsonOut& o, const engine::AcquisitionCoverage& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "rescued_bytes", v.rescued_bytes);
  engine::write_string_field(w, "bad_bytes", v.bad_bytes);
  engine::write_string_field(w, "pending_bytes", v.pending_bytes);
  engine::write_string_field(w, "untried_bytes", v.untried_bytes);
  engine::write_string_field(w, "unknown_bytes", v.unknown_bytes);
  engine::write_bool_field(w, "limited", v.limited);
  engine::write_bool_field(w, "details_limited", v.details_limited);
  engine::write_record_list_field(w, "ranges", v.ranges, write_range);
  return w.end();
}

ReplyStatus write_request_evidence(JsonOut& o, const engine::RequestEvidence& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "failed_request_bytes", v.failed_request_bytes);
  engine::write_bool_field(w, "limited", v.limited);
  engine::write_bool_field(w, "details_limited", v.details_limited);
  engine::write_record_list_field(w, "ranges", v.ranges, write_range);
  return w.end();
}

// The three byte counts are optional so that "0" and "not known" stay apart. Two candidates with
// the same extents give "4096", "0", "0"; an unknown relation can give three nulls.
ReplyStatus write_extent_relation(JsonOut& o, const engine::ExtentRelation& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "relation", v.relation);
  engine::write_optional_string_field(w, "overlap_bytes", v.overlap_bytes);
  engine::write_optional_string_field(w, "first_unique_bytes", v.first_unique_bytes);
  engine::write_optional_string_field(w, "second_unique_bytes", v.second_unique_bytes);
  engine::write_string_field(w, "provenance", v.provenance);
  engine::write_string_field(w, "note", v.note);
  return w.end();
}

}  // namespace

// Public because it can be written on its own, and also used as the nested writer for the
// inspection's integrity member.
ReplyStatus write_integrity_report(JsonOut& o, const engine::IntegrityReport& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "view_base", v.view_base);
  engine::write_string_field(w, "provenance", v.provenance);
  engine::write_string_field(w, "logical_bytes", v.logical_bytes);
  engine::write_string_field(w, "mapped_bytes", v.mapped_bytes);
  engine::write_string_field(w, "unique_bytes", v.unique_bytes);
  engine::write_string_field(w, "repeated_bytes", v.repeated_bytes);
  engine::write_string_field(w, "unmapped_bytes", v.unmapped_bytes);
  engine::write_string_field(w, "free_bytes", v.free_bytes);
  engine::write_string_field(w, "allocated_bytes", v.allocated_bytes);
  engine::write_string_field(w, "unknown_bytes", v.unknown_bytes);
  engine::write_bool_field(w, "allocation_limited", v.allocation_limited);
  engine::write_string_field(w, "unreadable_bytes", v.unreadable_bytes);
  engine::write_string_field(w, "unreadable_scope", v.unreadable_scope);
  engine::write_bool_field(w, "layout_complete", v.layout_complete);
  // The three evidence records are independent of each other: each is an object when present and
  // null otherwise, so their keys stay in place whichever of them were gathered.
  engine::write_optional_record_field(w, "owner_scan", v.owner_scan, write_owner_scan);
  engine::write_optional_record_field(w, "acquisition_coverage", v.acquisition_coverage,
                                      write_coverage);
  engine::write_optional_record_field(w, "request_evidence", v.request_evidence,
                                      write_request_evidence);
  engine::write_string_list_field(w, "notes", v.notes);
  return w.end();
}

ReplyStatus write_candidate_inspection(JsonOut& o, const engine::CandidateInspection& v) {
  ObjectWriter w(o);
  engine::write_optional_string_field(w, "expected", v.expected);
  engine::write_optional_string_field(w, "detected", v.detected);
  engine::write_string_field(w, "signature", v.signature);
  engine::write_string_field(w, "validation", v.validation);
  engine::write_string_field(w, "header_hex", v.header_hex);
  engine::write_string_field(w, "bytes_examined", v.bytes_examined);
  engine::write_string_field(w, "size", v.size);
  // Written as a bare number, such as 0.25. An unset ratio becomes null, not 0, which would say
  // that no zero bytes were found.
  engine::write_optional_f64_field(w, "zero_ratio", v.zero_ratio);
  engine::write_string_field(w, "clusters_total", v.clusters_total);
  engine::write_string_field(w, "clusters_free", v.clusters_free);
  engine::write_string_field(w, "clusters_allocated", v.clusters_allocated);
  engine::write_string_field(w, "clusters_unknown", v.clusters_unknown);
  engine::write_bool_field(w, "map_available", v.map_available);
  engine::write_bool_field(w, "resident", v.resident);
  engine::write_bool_field(w, "complete", v.complete);
  engine::write_string_list_field(w, "checks", v.checks);
  engine::write_string_list_field(w, "notes", v.notes);
  // Null here means that no assessment is attached. That differs from an assessment whose evidence
  // members are null, which is still a full object.
  engine::write_optional_record_field(w, "integrity", v.integrity, write_integrity_report);
  return w.end();
}

ReplyStatus write_candidate_comparison(JsonOut& o, const engine::CandidateComparison& v) {
  ObjectWriter w(o);
  engine::write_string_field(w, "result", v.result);
  engine::write_string_field(w, "first_header", v.first_header);
  engine::write_string_field(w, "second_header", v.second_header);
  // The digests can be missing while the comparison still has a result, so each is null on its
  // own; the headers are plain strings and at worst empty.
  engine::write_optional_string_field(w, "first_sha256", v.first_sha256);
  engine::write_optional_string_field(w, "second_sha256", v.second_sha256);
  engine::write_string_field(w, "note", v.note);
  engine::write_record_field(w, "extent_relation", v.extent_relation, write_extent_relation);
  return w.end();
}

ReplyStatus write_preview(JsonOut& o, const engine::CandidatePreview& v) {
  ObjectWriter w(o);
  // The one member in these writers whose key disappears with its value. The test also guards the
  // dereference, and it must stay ahead of kind because the photo comes first in the object.
  if (v.photo) engine::write_record_field(w, "photo", *v.photo, write_photo_metadata);
  engine::write_string_field(w, "kind", v.kind);
  engine::write_optional_string_field(w, "mime", v.mime);
  engine::write_string_field(w, "data", v.data);
  engine::write_bool_field(w, "truncated", v.truncated);
  engine::write_string_field(w, "note", v.note);
  return w.end();
}

ReplyText encode_candidate_inspection(engine::CandidateInspection inspection) {
  // The lambda borrows the parameter, which outlives the call because encode_reply returns the
  // finished text.
  return engine::encode_reply(
      [&](JsonOut& o) { return write_candidate_inspection(o, inspection); });
}

ReplyText encode_candidate_comparison(engine::CandidateComparison comparison) {
  return engine::encode_reply(
      [&](JsonOut& o) { return write_candidate_comparison(o, comparison); });
}

ReplyText encode_preview(engine::CandidatePreview preview) {
  // The data is most of the reply: room for it up front, so it is copied once.
  const std::size_t room = preview.data.size() + preview.note.size() + 512;
  // For 12 bytes of data and a 7 byte note the room is 531. It counts neither the photo nor the
  // growth from escaping quotes and line breaks, so it is an estimate of the reply's size and not
  // its bound.
  return engine::encode_reply([&](JsonOut& o) { return write_preview(o, preview); }, room);
}

ReplyText encode_preview_reply(engine::CandidatePreview preview) {
  // Moved, since the data can be large and this function has no further use for it.
  return encode_preview(std::move(preview));
}

ReplyText encode_thumbnail_reply(std::optional<engine::CandidatePreview> preview) {
  // The bare word null is a complete JSON value, so no writer is needed. The check has to come
  // before the dereference below.
  if (!preview) return std::string("null");
  // From here a thumbnail is written exactly like a preview, photo included if it has one.
  return encode_preview(std::move(*preview));
}

}  // namespace kld::app
