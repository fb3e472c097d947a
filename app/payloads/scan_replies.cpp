/*
 * Turns scan, source, image registration and acquisition records into JSON reply text. Each
 * encoder hands engine::encode_reply a callback that writes into the JsonOut it receives, and the
 * callback's status decides whether text or an error comes back. Objects are built through an
 * ObjectWriter, whose end() closes the object and gives the status. A source's keys come from
 * write_json when it stands alone and from encode_source_fields in a list row, so both must keep
 * the same keys in the same order.
 */
#include "app/payloads/scan_replies.h"

#include <utility>

#include "engine/sources/source_rows.h"

namespace kld::app {

ReplyText encode_scan_state(engine::ScanState state) {
  return engine::encode_reply([&](JsonOut& o) { write_json(o, state); });
}

ReplyText encode_registered_source(engine::Source source) {
  return engine::encode_reply([&](JsonOut& o) { write_json(o, source); });
}

// Leaves the object open on return, so that encode_source_list can append more keys before it
// calls end().
ReplyStatus encode_source_fields(ObjectWriter& w, const engine::Source& source) {
  engine::write_string_field(w, "id", source.id);
  engine::write_string_field(w, "name", source.name);
  engine::write_string_field(w, "filesystem", source.filesystem);
  engine::write_string_field(w, "total", source.total);
  engine::write_optional_string_field(w, "free", source.free);
  engine::write_string_field(w, "kind", source.kind);
  return engine::write_bool_field(w, "image", source.image);
}

ReplyText encode_disk_image_reply(DiskImageReply reply) {
  return engine::encode_reply([&](JsonOut& o) {
    ObjectWriter w(o);
    // get_if gives null for the other alternative, so the else branch can only hold a
    // SplitRequired and std::get cannot throw there.
    if (const auto* source = std::get_if<engine::Source>(&reply)) {
      engine::write_string_field(w, "kind", "registered");
      engine::write_record_field(w, "source", *source);
    } else {
      engine::write_string_field(w, "kind", "split_required");
      engine::write_string_field(w, "path", std::get<SplitRequired>(reply).path);
    }
    return w.end();
  });
}

ReplyText encode_acquisition_status(AcquisitionStatus status) {
  return engine::encode_reply([&](JsonOut& o) {
    ObjectWriter w(o);
    engine::write_string_field(w, "ticket", status.ticket);
    engine::write_string_field(w, "path", status.path);
    engine::write_string_field(w, "state", status.state);
    engine::write_optional_string_field(w, "stop", status.stop);
    engine::write_string_field(w, "error", status.error);
    engine::write_json_value_field(w, "progress", status.progress);
    return w.end();
  });
}

ReplyText encode_source_list(std::vector<engine::Source> machine_rows,
                             std::vector<engine::Source> images, const SourceRowKeys& keys) {
  // Sorts the by-value parameter, so the caller's vector keeps its order.
  engine::sort_source_rows_by_name(images);
  auto row = [&](JsonOut& o, const engine::Source& source) {
    ObjectWriter w(o);
    encode_source_fields(w, source);
    // An empty std::function tests false; calling one would throw.
    if (keys) {
      if (auto r = keys(w, source); !r) return r;
    }
    return w.end();
  };
  return engine::encode_reply([&](JsonOut& o) -> ReplyStatus {
    o.raw("[");
    bool first = true;
    for (const auto* rows : {&machine_rows, &images}) {
      for (const engine::Source& source : *rows) {
        if (!first) o.raw(",");
        first = false;
        // The first failing row ends the list with its own error, before the closing bracket is
        // written.
        if (auto r = row(o, source); !r) return r;
      }
    }
    o.raw("]");
    return engine::reply_status(o);
  });
}

}  // namespace kld::app
