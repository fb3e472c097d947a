/*
 * Turns EXT review results into the JSON replies of the application. Each encoder opens one
 * object, writes the source and review ids first, then the body members in a fixed order, and
 * returns at the first field that fails. Engine records are written by their own write_json, so a
 * reply carries the same text as a document or digest. A preview range takes two steps: the engine
 * read is first gathered into a reply value, which is then encoded. The byte counts passed to
 * encode_reply are estimates of the text's size, made from the payload where it can be large.
 */
#include "app/payloads/ext_replies.h"

#include <fmt/format.h>

#include <string>

#include "base/hex.h"
#include "engine/ext/review/ext_scan_document.h"

namespace kld::app {

namespace ext = engine::ext;
using engine::JsonOut;
using engine::ObjectWriter;
using engine::ReplyStatus;
using engine::ReplyText;

namespace {

// The number is ExtReadMode cast in ext_preview_range_reply, so the order of that enumeration
// decides the text. Values from 2 up all read as UnverifiedSalvage, the weakest claim, so an
// unknown mode is never presented as verified.
std::string_view range_mode_text(std::uint8_t mode) {
  if (mode == 0) return "Current";
  if (mode == 1) return "DigestVerified";
  return "UnverifiedSalvage";
}

// A record through its engine writer, entered after the key's colon.
template <class T>
ReplyStatus write_engine_record(ObjectWriter& w, std::string_view key, const T& v) {
  // member() writes the key and hands back the output placed for the value. The record is written
  // past the ObjectWriter, so its status is asked for afterwards to learn whether the output
  // failed.
  JsonOut& o = w.member(key);
  write_json(o, v);
  return w.status();
}

// Counts and offsets arrive as decimal text made in ext_preview_range_reply; only requested_bytes
// is a bare number, as it is 32 bits wide.
ReplyStatus write_current_range(JsonOut& o, const ExtCurrentRange& c) {
  ObjectWriter w(o);
  if (auto r = engine::write_string_field(w, "logical_bytes", c.logical_bytes); !r) return r;
  if (auto r = engine::write_string_field(w, "logical_offset", c.logical_offset); !r) return r;
  if (auto r = engine::write_u32_field(w, "requested_bytes", c.requested_bytes); !r) return r;
  if (auto r = engine::write_string_field(w, "initialized_bytes_read", c.initialized_bytes_read);
      !r)
    return r;
  if (auto r = engine::write_string_field(w, "logical_zero_bytes", c.logical_zero_bytes); !r)
    return r;
  if (auto r = engine::write_bool_field(w, "complete_current_stream", c.complete_current_stream);
      !r)
    return r;
  if (auto r = engine::write_string_field(w, "sha256", c.sha256); !r) return r;
  return w.end();
}

// The hex digits go straight into the reply through a small buffer, so a
// 64 KiB segment never makes a second 128 KiB text.
void write_hex_string(JsonOut& o, std::span<const std::uint8_t> bytes) {
  // Each step fills at most the whole buffer, two digits per byte. 10,000 bytes go out as 4,096,
  // 4,096 and 1,808; an empty segment skips the loop and leaves just the two quotes.
  constexpr std::size_t STEP = 4096;
  char buf[STEP * 2];
  o.raw("\"");
  for (std::size_t at = 0; at < bytes.size(); at += STEP) {
    const auto part = bytes.subspan(at, std::min(STEP, bytes.size() - at));
    const char* end = kld::base::write_hex(part, buf);
    // write_hex returns the end of what it wrote, so a short last part does not send digits left
    // from the step before. Hex digits need no JSON escaping, which is why raw output will do.
    o.raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  o.raw("\"");
}

ReplyStatus write_segment(JsonOut& o, const ExtPreviewSegment& s) {
  ObjectWriter w(o);
  if (auto r = engine::write_u64_text_field(w, "logical_offset", s.logical_offset); !r) return r;
  if (auto r = engine::write_string_field(w, "integrity", s.integrity); !r) return r;
  if (auto r = engine::write_string_field(w, "sha256", s.sha256); !r) return r;
  // The key has to be written before the digits, and member() does that while the argument is
  // evaluated.
  write_hex_string(w.member("hex_data"), s.bytes);
  return w.end();
}

// The three members every review reply begins with but the last.
ReplyStatus write_ids(ObjectWriter& w, std::string_view source_id, std::string_view review_id) {
  if (auto r = engine::write_string_field(w, "source_id", source_id); !r) return r;
  return engine::write_string_field(w, "review_id", review_id);
}

// Session and recovery replies differ only in the receipt type and the size estimate, so both
// share this shape.
template <class Receipt>
ReplyText encode_receipt_reply(std::string_view source_id, std::string_view review_id,
                               const Receipt& receipt, std::size_t expected) {
  return engine::encode_reply(
      [&](JsonOut& o) -> ReplyStatus {
        ObjectWriter w(o);
        if (auto r = write_ids(w, source_id, review_id); !r) return r;
        if (auto r = write_engine_record(w, "receipt", receipt); !r) return r;
        return w.end();
      },
      expected);
}

// Room for the evidence reply: rows take a few hundred bytes, directory
// entries and journal transactions up to about 2 KiB.
std::size_t expected_evidence_bytes(const ext::ExtScanIndex& report) {
  // For example, 100 rows, no directory and 10 transactions give 65,536 + 51,200 + 20,480 =
  // 137,216 bytes.
  std::size_t items = report.rows.size();
  if (report.directory) items += report.directory->entries.size() + report.directory->blocks.size();
  std::size_t transactions = 0;
  // The ring is looked at only when there is a journal; without either, transactions add nothing.
  if (report.journal && report.journal->ring)
    transactions = report.journal->ring->transactions.size();
  return 65'536 + items * 512 + transactions * 2'048;
}

}  // namespace

// The reply keeps a pointer to the historical report inside `read`, so `read` must outlive the
// reply and its encoding.
ExtPreviewRangeReply ext_preview_range_reply(std::string_view source_id,
                                             std::string_view review_id, ext::ExtReadMode mode,
                                             const ext::ExtPreviewRead& read) {
  ExtPreviewRangeReply reply{source_id, review_id, read.admission, static_cast<std::uint8_t>(mode),
                             std::nullopt, nullptr, {}};
  // A current read is taken before a historical one. If neither is there, the reply still carries
  // the admission, with both parts null and no segments.
  if (read.current) {
    const ext::ExtContentRead& c = *read.current;
    // requested_bytes is taken from the size of the returned buffer. read_bytes and zero_bytes are
    // kept apart, so a reader can tell bytes read from zeros filled in.
    reply.current = ExtCurrentRange{
        fmt::format("{}", c.logical_size),
        fmt::format("{}", c.logical_offset),
        static_cast<std::uint32_t>(c.bytes.size()),
        fmt::format("{}", c.read_bytes),
        fmt::format("{}", c.zero_bytes),
        c.whole_file,
        c.digest,
    };
    // A current read is a single segment, so its digest is that of the whole returned range and
    // appears in both places.
    reply.segments.push_back({c.logical_offset, "Current", c.digest, c.bytes});
  } else if (read.historical) {
    reply.historical = &read.historical->report;
    // Each historical segment keeps its own verdict, so one reply may mix matched and unverified
    // parts.
    for (const ext::ExtOutputSegment& s : read.historical->segments)
      reply.segments.push_back(
          {s.logical_offset, s.verified ? "DigestMatched" : "Unverified", s.sha256, s.bytes});
  }
  return reply;
}

ReplyStatus encode_ext_evidence_report(JsonOut& o, const ext::ExtScanIndex& report) {
  // Writes straight into the reply through the scan document's own writer; failure is then read
  // from the output itself.
  ext::digest_ext_scan_document(o, report);
  return engine::reply_status(o);
}

ReplyText encode_ext_evidence_reply(const ExtEvidenceReply& reply) {
  return engine::encode_reply(
      [&](JsonOut& o) -> ReplyStatus {
        ObjectWriter w(o);
        if (auto r = write_ids(w, reply.source_id, reply.review_id); !r) return r;
        if (auto r = engine::write_string_field(w, "evidence_digest", reply.evidence_digest); !r)
          return r;
        if (auto r = encode_ext_evidence_report(w.member("report"), reply.report); !r) return r;
        return w.end();
      },
      expected_evidence_bytes(reply.report));
}

ReplyText encode_ext_preview_admission(const ExtPreviewAdmissionReply& reply) {
  return engine::encode_reply(
      [&](JsonOut& o) -> ReplyStatus {
        ObjectWriter w(o);
        if (auto r = write_ids(w, reply.source_id, reply.review_id); !r) return r;
        if (auto r = write_engine_record(w, "admission", reply.admission); !r) return r;
        return w.end();
      },
      4'096);
}

ReplyText encode_ext_admission_reply(std::string_view source_id, std::string_view review_id,
                                     const ext::ExtPreviewAdmission& admission) {
  return encode_ext_preview_admission({source_id, review_id, admission});
}

ReplyText encode_ext_preview_range_reply(const ExtPreviewRangeReply& reply) {
  std::size_t expected = 8'192;
  // Two hex digits per byte and 160 for the other members: one 64 KiB segment makes 131,232, and
  // 139,424 with the base.
  for (const ExtPreviewSegment& s : reply.segments) expected += s.bytes.size() * 2 + 160;
  return engine::encode_reply(
      [&](JsonOut& o) -> ReplyStatus {
        ObjectWriter w(o);
        if (auto r = write_ids(w, reply.source_id, reply.review_id); !r) return r;
        if (auto r = write_engine_record(w, "admission", reply.admission); !r) return r;
        if (auto r = engine::write_string_field(w, "mode", range_mode_text(reply.mode)); !r)
          return r;
        // This record belongs to the application, so its writer is passed in; the historical
        // report below uses the writer of its engine type.
        if (auto r = engine::write_optional_record_field(w, "current", reply.current,
                                                         write_current_range);
            !r)
          return r;
        if (auto r = engine::write_optional_record_field(w, "historical", reply.historical); !r)
          return r;
        if (auto r = engine::write_record_list_field(w, "segments", reply.segments, write_segment);
            !r)
          return r;
        return w.end();
      },
      expected);
}

ReplyText encode_ext_review_session_reply(std::string_view source_id, std::string_view review_id,
                                          const ext::ExtSessionReceipt& receipt) {
  return encode_receipt_reply(source_id, review_id, receipt, 512);
}

ReplyText encode_ext_recover_reply(std::string_view source_id, std::string_view review_id,
                                   const ext::ExtRecoveryReceipt& receipt) {
  // The historical report is held as ready JSON text, so its length can be added to the estimate
  // directly.
  const std::size_t historical = receipt.historical_json ? receipt.historical_json->size() : 0;
  return encode_receipt_reply(source_id, review_id, receipt, 1'024 + historical);
}

// An empty layout gives the key with null, so the member is present either way.
ReplyStatus write_ext_layout_field(ObjectWriter& w, std::string_view key,
                                   const std::optional<ext::ExtInodeMapping>& layout) {
  return engine::write_optional_record_field(w, key, layout);
}

// A null pointer means there is no summary and is written as null; the pointer is only needed
// during the call.
ReplyStatus write_file_mappings_field(ObjectWriter& w, std::string_view key,
                                      const ext::HistoricalFileMapping* mappings) {
  return engine::write_optional_record_field(w, key, mappings);
}

}  // namespace kld::app
