// The reply of a recovery batch: the fourteen counters as numbers, always
// present and in their fixed order, then the messages in the order raised.
#pragma once

#include "engine/json/reply_writer.h"
#include "engine/output/recovered_file_writer.h"

namespace kld::app {

engine::ReplyStatus write_recovery_summary(engine::JsonOut& o, const engine::RecoverySummary& v);
engine::ReplyText encode_recovery_summary(const engine::RecoverySummary& summary);

}  // namespace kld::app
