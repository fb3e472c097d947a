// The canonical JSON document of one EXT scan index and the evidence digest
// that binds later review requests to exactly that evidence. Identical
// evidence must give identical bytes: member order, value forms and nulls
// are part of the format.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/volume/ext_digest.h"
#include "zephrin/fs/probe.h"

namespace kld::engine::ext {

inline constexpr std::string_view METADATA_BINDING_SERIALIZATION = "metadata binding serialization";

void digest_scan_row_origin(JsonOut& o, ExtScanRowOrigin origin);
void digest_probe_match(JsonOut& o, const zephrin::fs::ProbeMatch& probe);
void digest_ext_scan_row(JsonOut& o, const ExtScanRow& row);
// The 21-member document object.
void digest_ext_scan_document(JsonOut& o, const ExtScanIndex& index);

// The document's text, as it is hashed.
std::expected<std::string, CacheStreamError> ext_scan_document_text(const ExtScanIndex& index);

// 64 lowercase hex digits of SHA-256 over "KLD EXT metadata evidence v1", a
// zero byte and the document; the reason "metadata binding serialization"
// when the document cannot be encoded (the caller wraps it).
std::expected<std::string, std::string> bind_metadata_evidence(const ExtScanIndex& index);

// The document's text and its evidence digest from one encoding, for the
// replies that carry both.
struct BoundEvidenceDocument {
  std::string evidence_digest;
  std::string document;
};
std::expected<BoundEvidenceDocument, std::string> bind_metadata_evidence_document(
    const ExtScanIndex& index);

// Same length and equal after folding A-Z to a-z; nothing else is
// normalised.
bool evidence_digests_match(std::string_view requested, std::string_view fresh);

}  // namespace kld::engine::ext
