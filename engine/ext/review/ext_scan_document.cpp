/*
 * Encodes one scan index as JSON and derives the evidence digest from that encoding. One writer,
 * digest_ext_scan_document, serves the plain text, the digest alone and the two together, so they
 * cannot differ in content. For the last of these the text goes through HashedText, which keeps
 * each buffer and passes it to a hash worker as it arrives. Write errors are not checked at each
 * member; they show in the result at the end. A later request is tied to the evidence by comparing
 * digests without regard to letter case.
 */
#include "engine/ext/review/ext_scan_document.h"

#include <limits>
#include <utility>

#include "base/digest.h"
#include "base/hex.h"
#include "base/sha256_worker.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/records/fs_records.h"

namespace kld::engine::ext {

namespace {

// The caller has already written the member's name, so an absent part must still write a value.
// With null in its place, absent evidence and empty evidence give different digests.
template <typename T>
void write_object_or_null(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    write_json(o, *v);
  } else {
    o.null();
  }
}

// Folds ASCII capitals only and does not depend on the locale: 'C' becomes 'c', while digits and
// other bytes pass unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Room to reserve for the document text: a directory name or a row takes
// well under 1 KiB, a journal transaction under 2 KiB; a longer text grows.
std::size_t expected_document_bytes(const ExtScanIndex& index) {
  // A directory entry counts twice, since it appears in the directory object and again as a row.
  // With 500 rows, 300 entries, 20 blocks and 10 transactions this gives 65,536 + 820 * 1,024 + 10
  // * 2,048 = 925,696 bytes.
  std::size_t items = index.rows.size();
  if (index.directory) items += index.directory->entries.size() + index.directory->blocks.size();
  std::size_t transactions = 0;
  if (index.journal && index.journal->ring) transactions = index.journal->ring->transactions.size();
  return 65'536 + items * 1'024 + transactions * 2'048;
}

// The document text as it is encoded, hashed on the worker a buffer behind
// the encoder, so the digest costs little more than the encoding. One
// encoding gives both.
class HashedText final : public kld::engine::OutputBuffer {
 public:
  // The framing is posted before any document byte, so the digest starts with it, while text_
  // never contains it. It is kept as a member because the worker reads it after this call may have
  // returned.
  HashedText(std::string_view framing, std::size_t expected_bytes)
      : OutputBuffer(65'536, std::numeric_limits<std::uint64_t>::max()), framing_(framing) {
    hasher_.post(framing_);
    text_.reserve(expected_bytes);
  }

  // The text and its digest; the output is spent afterwards.
  std::pair<std::string, kld::base::Sha256Digest> finish() {
    (void)flush();
    // The flush above sends the last partly filled buffer through drain, so it must come before
    // the digest is taken. The text is moved out only once the digest is ready, as the worker
    // reads from it until then.
    const auto digest = hasher_.digest();
    return {std::move(text_), digest};
  }

 private:
  // The worker holds views into text_, not copies. An append that fits the capacity leaves the
  // earlier bytes where they are and needs no wait; one that does not fit would free memory still
  // being hashed.
  std::expected<void, CacheStreamError> drain(std::span<const char> bytes) override {
    // The text moves as it grows: the worker finishes the old bytes first.
    if (text_.capacity() - text_.size() < bytes.size()) hasher_.wait_pending(0);
    const std::size_t at = text_.size();
    text_.append(bytes.data(), bytes.size());
    hasher_.post(std::string_view(text_).substr(at));
    return {};
  }

  std::string framing_;
  std::string text_;
  kld::base::Sha256Worker hasher_;  // last: done with the texts before they go
};

}  // namespace

// Writes the origin's text and not its enum number, so the text itself is part of what is hashed.
void digest_scan_row_origin(JsonOut& o, ExtScanRowOrigin origin) {
  o.string(ext_scan_row_origin_text(origin));
}

// Findings are written in the order the probe gave them. The same findings in another order would
// give another digest.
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

void digest_ext_scan_row(JsonOut& o, const ExtScanRow& row) {
  o.raw("{\"id\":").string(row.id);
  // The key is written while the argument is evaluated, before the function runs, so it lands
  // ahead of its value. The same form is used for the other helpers.
  digest_scan_row_origin(o.raw(",\"origin\":"), row.origin);
  o.raw(",\"evidence_index\":").u64(row.evidence_index);
  write_number_or_null(o.raw(",\"inode\":"), row.inode);
  write_text_or_null(o.raw(",\"name_display\":"), row.name_display);
  write_text_or_null(o.raw(",\"path_display\":"), row.path_display);
  write_number_or_null(o.raw(",\"sequence\":"), row.sequence);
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

// Adding, dropping or moving a member changes the digest of every index, and digests handed out
// before then no longer match.
void digest_ext_scan_document(JsonOut& o, const ExtScanIndex& index) {
  o.raw("{\"schema\":").u64(index.schema);
  o.raw(",\"filesystem\":").string(kld::engine::file_system_kind_text(index.filesystem));
  digest_probe_match(o.raw(",\"probe\":"), index.probe);
  o.raw(",\"status\":").string(ext_scan_status_text(index.status));
  write_json(o.raw(",\"superblock\":"), index.superblock);
  write_number_or_null(o.raw(",\"partition_index\":"), index.partition_index);
  // The 64-bit view values are decimal text, so a JSON reader that keeps numbers as doubles does
  // not round them.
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
  return canonical_json([&](JsonOut& o) { digest_ext_scan_document(o, index); },
                        expected_document_bytes(index));
}

// Gives the digest without keeping the text. It must use the same tag and writer as
// bind_metadata_evidence_document, or the two would disagree about the same index.
std::expected<std::string, std::string> bind_metadata_evidence(const ExtScanIndex& index) {
  auto digest = tagged_digest(ExtDigestTag::MetadataEvidence,
                              [&](JsonOut& o) { digest_ext_scan_document(o, index); });
  if (!digest) return std::unexpected(std::string(METADATA_BINDING_SERIALIZATION));
  return std::move(*digest);
}

std::expected<BoundEvidenceDocument, std::string> bind_metadata_evidence_document(
    const ExtScanIndex& index) {
  HashedText out(ext_digest_framing(ExtDigestTag::MetadataEvidence),
                 expected_document_bytes(index));
  kld::engine::CacheValueWriter w(out);
  JsonOut o(w);
  digest_ext_scan_document(o, index);
  // A failed write leaves the text cut short, so the check comes before finish() and no digest of
  // a partial document is returned.
  if (!o.ok()) return std::unexpected(std::string(METADATA_BINDING_SERIALIZATION));
  auto [text, digest] = out.finish();
  return BoundEvidenceDocument{kld::base::to_hex(digest), std::move(text)};
}

bool evidence_digests_match(std::string_view requested, std::string_view fresh) {
  // Equal lengths let the loop index both texts with one counter. "AB12" matches "ab12", but "ab12
  // " with a trailing space does not.
  if (requested.size() != fresh.size()) return false;
  for (std::size_t n = 0; n < requested.size(); ++n)
    if (fold(requested[n]) != fold(fresh[n])) return false;
  return true;
}

}  // namespace kld::engine::ext
