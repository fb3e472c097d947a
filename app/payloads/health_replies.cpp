/*
 * Turns the storage-health records into JSON objects whose members follow the order of the write
 * calls. The writers nest: a reply holds a context, and a context holds the read evidence, so one
 * context writer serves both the standalone context and the one inside a reply. The write
 * functions append to an output that the caller already has, while the encode functions make a
 * whole reply text through encode_reply.
 */
#include "app/payloads/health_replies.h"

namespace kld::app {

using engine::JsonOut;
using engine::ObjectWriter;
using engine::ReplyStatus;

ReplyStatus write_scan_read_evidence(JsonOut& o, const engine::ScanReadEvidence& e) {
  ObjectWriter w(o);
  engine::write_enum_field(w, "status", e.status, engine::HEALTH_OBSERVATION_STATE_TEXTS);
  engine::write_enum_field(w, "risk", e.risk, engine::READ_ERROR_RISK_TEXTS);
  engine::write_optional_string_field(w, "observed_at_ms", e.observed_at_ms);
  // The age goes out as a bare number or null, unlike the time and the counts around it, which are
  // quoted: 299999 beside "1766900000123".
  w.member("age_ms").opt_u64(e.age_ms);
  engine::write_optional_string_field(w, "read_requests", e.read_requests);
  engine::write_optional_string_field(w, "read_errors", e.read_errors);
  engine::write_optional_string_field(w, "unreadable_bytes", e.unreadable_bytes);
  return w.end();
}

ReplyStatus write_storage_health_context(JsonOut& o, const engine::StorageHealthContext& c) {
  ObjectWriter w(o);
  engine::write_u32_field(w, "schema", c.schema);
  engine::write_string_field(w, "source_id", c.source_id);
  engine::write_string_field(w, "inventory_revision", c.inventory_revision);
  engine::write_string_field(w, "session", c.session);
  engine::write_bool_field(w, "physical_disk", c.physical_disk);
  engine::write_optional_string_field(w, "mapped_disk_source_id", c.mapped_disk_source_id);
  engine::write_optional_u32_field(w, "disk_number", c.disk_number);
  engine::write_bool_field(w, "registration_available", c.registration_available);
  engine::write_bool_field(w, "live_enabled", c.live_enabled);
  engine::write_bool_field(w, "query_allowed", c.query_allowed);
  // A failure inside the nested evidence ends this writer at once, and its status is what the
  // caller gets instead of that of end().
  if (auto r = engine::write_record_field(w, "risk", c.risk, write_scan_read_evidence); !r)
    return r;
  return w.end();
}

engine::ReplyText encode_storage_health_context(engine::StorageHealthContext context) {
  return engine::encode_reply([&](JsonOut& o) { return write_storage_health_context(o, context); });
}

engine::ReplyText encode_storage_health_reply(engine::StorageHealthReply reply) {
  return engine::encode_reply([&](JsonOut& o) -> ReplyStatus {
    ObjectWriter w(o);
    if (auto r =
            engine::write_record_field(w, "context", reply.context, write_storage_health_context);
        !r)
      return r;
    engine::write_string_field(w, "request", reply.request);
    engine::write_optional_string_field(w, "observed_at_ms", reply.observed_at_ms);
    // member() puts down the key, and the report's own encoder then fills in the value.
    engine::encode_drive_health_report(w.member("report"), reply.report);
    engine::write_enum_field(w, "caution", reply.caution, engine::HEALTH_CAUTION_TEXTS);
    return w.end();
  });
}

}  // namespace kld::app
