// The replies of the scan state, of a source, of an image registration, of
// an acquisition's status and the order of the source list. The scan state
// and the source are written by their session-cache writers, in the reply
// mode of the writer: one member order for both.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/json/json_value.h"
#include "engine/json/reply_writer.h"
#include "engine/records/scan_state.h"
#include "engine/records/source_row.h"

namespace kld::app {

using engine::JsonOut;
using engine::ObjectWriter;
using engine::ReplyStatus;
using engine::ReplyText;

ReplyText encode_scan_state(engine::ScanState state);
// The whole reply of an image registration.
ReplyText encode_registered_source(engine::Source source);
// The seven source keys, into a row that is already open.
ReplyStatus encode_source_fields(ObjectWriter& w, const engine::Source& source);

// The chosen file needs the split-image dialog first.
struct SplitRequired {
  std::string path;
};
using DiskImageReply = std::variant<engine::Source, SplitRequired>;
// {"kind":"registered","source":{...}} or {"kind":"split_required","path":...}
ReplyText encode_disk_image_reply(DiskImageReply reply);

struct AcquisitionStatus {
  std::string ticket;
  std::string path;
  std::string state;
  std::optional<std::string> stop;  // null while the job has none
  std::string error;
  engine::JsonValue progress;  // written unchanged
};
ReplyText encode_acquisition_status(AcquisitionStatus status);

// The keys a source-list row carries after the seven source keys (the
// storage keys of a disk or volume); none for a plain row.
using SourceRowKeys = std::function<ReplyStatus(ObjectWriter&, const engine::Source&)>;
// The list_sources reply: the machine's disk and volume rows in the order
// they were listed, then the registered images by name (byte order, a
// prefix first, equal names in the registry's order).
ReplyText encode_source_list(std::vector<engine::Source> machine_rows,
                             std::vector<engine::Source> images, const SourceRowKeys& keys = {});

}  // namespace kld::app
