/*
 * Writes the summary of a recovery batch as one flat JSON object, its keys in the order of the
 * calls. encode_recovery_summary makes it a whole reply, while write_recovery_summary can also
 * place it inside a larger one.
 */
#include "app/payloads/recovery_replies.h"

namespace kld::app {

using engine::JsonOut;
using engine::ObjectWriter;

// Not every member of the summary has a key: not_attempted is left out, and a batch reports it
// through its messages instead.
engine::ReplyStatus write_recovery_summary(JsonOut& o, const engine::RecoverySummary& v) {
  ObjectWriter w(o);
  engine::write_u64_field(w, "raw_decodable", v.raw_decodable);
  engine::write_u64_field(w, "raw_uncertain", v.raw_uncertain);
  engine::write_u64_field(w, "raw_decode_failed", v.raw_decode_failed);
  engine::write_u64_field(w, "jpeg_written", v.jpeg_written);
  engine::write_u64_field(w, "jpeg_failed", v.jpeg_failed);
  engine::write_u64_field(w, "skipped", v.skipped);
  engine::write_u64_field(w, "skipped_existing", v.skipped_existing);
  engine::write_u64_field(w, "duplicates", v.duplicates);
  engine::write_u64_field(w, "renamed", v.renamed);
  engine::write_u64_field(w, "overwritten", v.overwritten);
  engine::write_u64_field(w, "written", v.written);
  engine::write_u64_field(w, "directories", v.directories);
  engine::write_u64_field(w, "partial", v.partial);
  engine::write_u64_field(w, "failed", v.failed);
  engine::write_string_list_field(w, "messages", v.messages);
  return w.end();
}

// The summary is only borrowed while the reply is being built.
engine::ReplyText encode_recovery_summary(const engine::RecoverySummary& summary) {
  return engine::encode_reply([&](JsonOut& o) { return write_recovery_summary(o, summary); });
}

}  // namespace kld::app
