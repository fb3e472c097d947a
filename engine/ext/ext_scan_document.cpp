/*
 * Writes an EXT scan index as one JSON document and ties that document to a SHA-256 digest. Both
 * the text and the digest come from the same document writer, which calls the probe, row and part
 * writers in a fixed order. Field names, their order and explicit nulls are therefore all part of
 * what is hashed. A digest supplied later can be compared with a newly computed one without regard
 * to letter case.
 */
#include "engine/ext/ext_scan_document.h"

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/ext_census.h"
#include "engine/ext/ext_directory_walk.h"
#include "engine/ext/ext_journal.h"
#include "engine/records/fs_records.h"

namespace kld::engine::ext {

namespace {

// A missing part is written as null and its key stays, so absence is also covered by the digest.
// The write_json overload is chosen by T.
template <typename T>
void write_object_or_null(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    write_json(o, *v);
  } else {
    o.null();
  }
}

// Folds ASCII letters alone and does not depend on the locale: 'F' becomes 'f', while '7' stays as
// it is.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void digest_scan_row_origin(JsonOut& o, ExtScanRowOrigin origin) {
  o.string(ext_scan_row_origin_text(origin));
}

// Findings are written in their stored order, including those that speak against the file system,
// so reordering them changes the digest.
void digest_probe_match(JsonOut& o, const zephrin::fs::ProbeMatch& probe) {
  o.raw("{\"filesystem\":").string(kld::engine::file_system_kind_text(probe.kind));
  o.raw(",\"confidence\":").u64(probe.confidence);
  o.raw(",\"evidence\":[");
  for (std::size_t n = 0; n < probe.findings.size(); ++n) {
    if (n != 0) o.raw(",");
    o.raw("{\"supports\":").boolean(probe.findings[n].supports);
    o.raw(",\"description\":").string(probe.findings[n].text).raw("}");
  }
  o.raw("]}");
}

// Each key is written by the o.raw call in the argument, which runs before the helper adds the
// value. Renaming or moving a key changes the digest of every index that has rows.
void digest_ext_scan_row(JsonOut& o, const ExtScanRow& row) {
  o.raw("{\"id\":").string(row.id);
  digest_scan_row_origin(o.raw(",\"origin\":"), row.origin);
  o.raw(",\"evidence_index\":").u64(row.evidence_index);
  write_number_or_null(o.raw(",\"inode\":"), row.inode);
  write_text_or_null(o.raw(",\"name_display\":"), row.name_display);
  write_text_or_null(o.raw(",\"path_display\":"), row.path_display);
  write_number_or_null(o.raw(",\"sequence\":"), row.sequence);
  // An unknown allocation becomes null and is thus kept apart from any known state.
  o.raw(",\"current_allocation\":");
  if (row.current_allocation) {
    o.string(ext_allocation_text(*row.current_allocation));
  } else {
    o.null();
  }
  write_number_or_null(o.raw(",\"current_generation\":"), row.current_generation);
  write_text_or_null(o.raw(",\"current_logical_bytes\":"), row.current_logical_bytes);
  write_number_or_null(o.raw(",\"historical_generation\":"), row.historical_generation);
  write_text_or_null(o.raw(",\"historical_logical_bytes\":"), row.historical_logical_bytes);
  o.raw(",\"historical_identity_proven\":").boolean(row.historical_identity_proven);
  o.raw(",\"recoverable\":").boolean(row.recoverable);
  o.raw(",\"payload_read_admitted\":").boolean(row.payload_read_admitted).raw("}");
}

// This is the single definition of the hashed document. The admission flags and the note are
// included, so two indexes that differ in one flag alone give different texts.
void digest_ext_scan_document(JsonOut& o, const ExtScanIndex& index) {
  o.raw("{\"schema\":").u64(index.schema);
  o.raw(",\"filesystem\":").string(kld::engine::file_system_kind_text(index.filesystem));
  digest_probe_match(o.raw(",\"probe\":"), index.probe);
  o.raw(",\"status\":").string(ext_scan_status_text(index.status));
  write_json(o.raw(",\"superblock\":"), index.superblock);
  write_number_or_null(o.raw(",\"partition_index\":"), index.partition_index);
  o.raw(",\"view_base\":").string(index.view_base);
  o.raw(",\"view_bytes\":").string(index.view_bytes);
  o.raw(",\"validated_groups\":").u64(index.validated_groups);
  write_object_or_null(o.raw(",\"owner_census\":"), index.owner_census);
  write_object_or_null(o.raw(",\"directory\":"), index.directory);
  write_object_or_null(o.raw(",\"journal\":"), index.journal);
  o.raw(",\"rows\":[");
  for (std::size_t n = 0; n < index.rows.size(); ++n) {
    if (n != 0) o.raw(",");
    digest_ext_scan_row(o, index.rows[n]);
  }
  o.raw("]");
  write_text_array(o.raw(",\"limitations\":"), index.limitations);
  o.raw(",\"history_complete\":").boolean(index.history_complete);
  o.raw(",\"allocation_scan_admitted\":").boolean(index.allocation_scan_admitted);
  o.raw(",\"payload_read_admitted\":").boolean(index.payload_read_admitted);
  o.raw(",\"preview_admitted\":").boolean(index.preview_admitted);
  o.raw(",\"recover_admitted\":").boolean(index.recover_admitted);
  o.raw(",\"session_admitted\":").boolean(index.session_admitted);
  o.raw(",\"note\":").string(index.note).raw("}");
}

std::expected<std::string, CacheStreamError> ext_scan_document_text(const ExtScanIndex& index) {
  return canonical_json([&](JsonOut& o) { digest_ext_scan_document(o, index); });
}

// Hashes the document under its tag without handing back the text. Any serialization failure is
// reported as one fixed message, and the underlying error is dropped.
std::expected<std::string, std::string> bind_metadata_evidence(const ExtScanIndex& index) {
  auto digest = tagged_digest(ExtDigestTag::MetadataEvidence,
                              [&](JsonOut& o) { digest_ext_scan_document(o, index); });
  if (!digest) return std::unexpected(std::string(METADATA_BINDING_SERIALIZATION));
  return std::move(*digest);
}

// Serializes once and hashes that same string, so the returned text is exactly what the digest
// covers.
std::expected<BoundEvidenceDocument, std::string> bind_metadata_evidence_document(
    const ExtScanIndex& index) {
  auto text = ext_scan_document_text(index);
  if (!text) return std::unexpected(std::string(METADATA_BINDING_SERIALIZATION));
  kld::base::Sha256 sha;
  // The framing for the tag goes in before the text, so the result differs from a plain SHA-256 of
  // the returned text.
  sha.update(ext_digest_framing(ExtDigestTag::MetadataEvidence)).update(*text);
  return BoundEvidenceDocument{kld::base::to_hex(sha.finish()), std::move(*text)};
}

// Lengths must agree first, which also keeps both indexes in range. After that "AB12" matches
// "ab12", since hex digits may come in either case.
bool evidence_digests_match(std::string_view requested, std::string_view fresh) {
  if (requested.size() != fresh.size()) return false;
  for (std::size_t n = 0; n < requested.size(); ++n)
    if (fold(requested[n]) != fold(fresh[n])) return false;
  return true;
}

}  // namespace kld::engine::ext
