/*
 * Builds the texts of a recovery and publishes its payload. A selection and observation id become
 * a short name id, which the outcome's suffix turns into a file name. For salvage,
 * check_salvage_segments has to accept the segments before write_salvage_bundle serializes them,
 * because the writer itself checks nothing but size. publish_ext_receipt comes last: it proves
 * that the receipt can be written, runs the guard, and fills in the file's path, size and digest
 * only after publication succeeded.
 */
#include "engine/ext/review/ext_recovery.h"

#include "base/ascii.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_digest.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_recovery_refusal(reason));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = kld::base::ascii_lower(c);
  return out;
}

}  // namespace

// Folding the case of the two ids makes "AB12" and "ab12" lead to the same name, while the row id
// is hashed as spelled. The outcome isn't hashed; the suffix from ext_output_file_name keeps the
// kinds of output apart.
std::expected<std::string, std::string> ext_output_name_id(const ExtPreviewSelection& selection,
                                                           std::string_view observation_id) {
  auto digest = tagged_digest(ExtDigestTag::OutputName, [&](JsonOut& o) {
    o.raw(lower(selection.evidence_digest)).raw(selection.row_id).raw(lower(observation_id));
  });
  if (!digest) return refuse("output name");
  return digest->substr(0, 24);
}

// Callers that dereference the result without a test must pass an outcome other than NoContent.
std::optional<std::string> ext_output_file_name(ExtRecoveryOutcome outcome, std::string_view id) {
  const std::string stem = "kld-ext-" + std::string(id);
  switch (outcome) {
    case ExtRecoveryOutcome::CurrentCopy:
      return stem + "-current.bin";
    case ExtRecoveryOutcome::DigestMatchedCopy:
      return stem + "-digest.bin";
    case ExtRecoveryOutcome::UnverifiedBundle:
      return stem + "-unverified.kld-ext-salvage.json";
    case ExtRecoveryOutcome::NoContent:
      break;
  }
  return std::nullopt;
}

// Gaps between segments are allowed, overlaps are not. In a file of 100 bytes, segments at 0 and
// 60 of 40 bytes each pass and give 80, but a second one at 30 is refused because end is already
// 40. An empty list passes with 0 if the accounting also says 0.
std::expected<std::uint64_t, std::string> check_salvage_segments(
    std::span<const SalvageSegmentInput> segments, std::uint64_t logical_bytes,
    const SalvageAccounting& accounting, const ExtGuard& budget) {
  std::uint64_t end = 0;
  std::uint64_t sum = 0;
  for (const SalvageSegmentInput& s : segments) {
    if (budget) {
      if (auto b = budget(); !b) return std::unexpected(b.error());
    }
    const std::uint64_t length = s.bytes.size();
    // The offset is compared with logical_bytes before the subtraction, which would otherwise wrap
    // for an offset past the end. As accepted segments are disjoint and inside the file, sum can't
    // exceed logical_bytes or overflow.
    const bool fits = length != 0 && s.unverified && s.logical_offset >= end &&
                      s.logical_offset <= logical_bytes &&
                      length <= logical_bytes - s.logical_offset;
    if (!fits || s.sha256 != kld::base::sha256_hex(s.bytes))
      return refuse("invalid salvage segment");
    end = s.logical_offset + length;
    sum += length;
  }
  if (accounting.verified_bytes != 0 || accounting.digest_coverage_complete ||
      sum != accounting.unverified_bytes)
    return refuse("invalid salvage accounting");
  return sum;
}

std::expected<std::string, std::string> write_salvage_bundle(
    const ExtPreviewSelection& selection, std::string_view observation_id,
    std::string_view evidence_json, std::span<const SalvageSegmentInput> segments) {
  // The hex text doubles the bytes: a bundle whose segments alone fit can
  // still exceed the limit. Refused before it is built when even the least
  // it could take is too much.
  std::uint64_t least = evidence_json.size();
  // Segments of 16,777,216 bytes in total already take 33,554,432 hex digits, the whole limit, so
  // any evidence text on top is refused here without building the document.
  for (const SalvageSegmentInput& s : segments) least += 2 * s.bytes.size();
  if (least > SALVAGE_BUNDLE_LIMIT) return refuse("salvage bundle exceeds limit");
  auto text = canonical_json([&](JsonOut& o) {
    o.raw("{\"format\":\"kld-ext-unverified-segments\",\"version\":1,\"selection\":");
    write_json(o, selection);
    o.raw(",\"observation_id\":").string(observation_id);
    // The evidence is already JSON and goes in as an object; string() would turn it into quoted
    // text.
    o.raw(",\"evidence\":").raw(evidence_json);
    o.raw(",\"segments\":[");
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const SalvageSegmentInput& s = segments[i];
      if (i != 0) o.raw(",");
      o.raw("{\"logical_offset\":");
      write_u64_text(o, s.logical_offset);
      o.raw(",\"length\":").u64(s.bytes.size());
      o.raw(",\"sha256\":").string(s.sha256);
      o.raw(",\"hex_data\":\"").raw(kld::base::to_hex(s.bytes)).raw("\"}");
    }
    o.raw("]}");
  });
  if (!text) return refuse("salvage serialization");
  // The estimate above left out field names, offsets, digests and the selection, so the finished
  // text is measured again.
  if (text->size() > SALVAGE_BUNDLE_LIMIT) return refuse("salvage bundle exceeds limit");
  return std::move(*text);
}

void write_json(JsonOut& o, const ExtRecoveryReceipt& r) {
  // The enum value is the index into the text array, so both must keep the same order and length.
  o.raw("{\"outcome\":").string(EXT_RECOVERY_OUTCOME_TEXTS[static_cast<std::size_t>(r.outcome)]);
  write_json(o.raw(",\"selection\":"), r.selection);
  o.raw(",\"observation_id\":").string(r.observation_id);
  o.raw(",\"mode\":").string(ext_read_mode_text(r.mode));
  write_u64_text(o.raw(",\"logical_bytes\":"), r.logical_bytes);
  write_u64_text(o.raw(",\"returned_bytes\":"), r.returned_bytes);
  write_text_or_null(o.raw(",\"path\":"), r.path);
  write_u64_text(o.raw(",\"stored_bytes\":"), r.stored_bytes);
  write_text_or_null(o.raw(",\"output_sha256\":"), r.output_sha256);
  o.raw(",\"historical\":");
  if (r.historical_json) {
    o.raw(*r.historical_json);
  } else {
    o.null();
  }
  // This is a constant, not a field of the receipt; historical_stream refuses a report that claims
  // otherwise.
  o.raw(",\"historical_identity_proven\":false}");
}

std::expected<std::string, std::string> write_recovery_receipt(const ExtRecoveryReceipt& r) {
  auto text = canonical_json([&](JsonOut& o) { write_json(o, r); });
  if (!text) return refuse("receipt serialization");
  if (text->size() > RECEIPT_LIMIT) return refuse("receipt exceeds response limit");
  return std::move(*text);
}

std::expected<ExtRecoveryReceipt, std::string> publish_ext_receipt(
    ExtRecoveryReceipt receipt, std::span<const std::uint8_t> payload,
    const ExtOutputLocation& output, const DiskSet& destination, const ExtGuard& reservation,
    const DiskTopology& topology) {
  // The text is dropped, as only success matters here: a receipt refused at this point leaves no
  // file behind.
  if (auto t = write_recovery_receipt(receipt); !t) return std::unexpected(t.error());
  if (reservation) {
    if (auto g = reservation(); !g) return std::unexpected(g.error());
  }
  // With nothing to write, the receipt goes back with no path, no output digest and a stored size
  // of 0. The guard has run by then, so even a NoContent answer depends on it.
  if (payload.empty()) return receipt;
  auto published = publish_ext_output(output, payload, destination, reservation, topology);
  if (!published) return std::unexpected(published.error());
  receipt.path = std::move(published->final_path);
  // For a salvage bundle this is the size of the JSON document, whereas returned_bytes counts the
  // file bytes inside it.
  receipt.stored_bytes = payload.size();
  receipt.output_sha256 = std::move(published->sha256);
  return receipt;
}

}  // namespace kld::engine::ext
