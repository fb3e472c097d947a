// The storage-health replies: the context the health dialog is shown before
// and with a read, and the reply of one read (context, request, time, the
// drive's report and the advice).
#pragma once

#include "engine/json/reply_writer.h"
#include "engine/storage/health_context.h"

namespace kld::app {

engine::ReplyStatus write_scan_read_evidence(engine::JsonOut& o,
                                             const engine::ScanReadEvidence& evidence);
engine::ReplyStatus write_storage_health_context(engine::JsonOut& o,
                                                 const engine::StorageHealthContext& context);

engine::ReplyText encode_storage_health_context(engine::StorageHealthContext context);
engine::ReplyText encode_storage_health_reply(engine::StorageHealthReply reply);

}  // namespace kld::app
