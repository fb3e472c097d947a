// The replies of the reconstruction review: the search's token with its
// report, the preview of one hypothesis, and the comparison of two. Every
// hypothesis carries its two runs, two source offsets and two fragment
// digests.
#pragma once

#include <string>

#include "engine/json/reply_writer.h"
#include "engine/reconstruct/report.h"
#include "engine/reconstruct/review.h"

namespace kld::app {

using engine::JsonOut;
using engine::ReplyStatus;
using engine::ReplyText;

ReplyStatus write_reconstruction_report(JsonOut& o, const engine::ReconstructionReport& v);
ReplyStatus write_hypothesis_preview(JsonOut& o, const engine::ReconstructionPreview& v);
ReplyStatus write_reconstruction_comparison(JsonOut& o, const engine::ReconstructionComparison& v);

// {"token","report"}
ReplyText encode_reconstruction_start_reply(std::string token, engine::ReconstructionReport report);
ReplyText encode_reconstruction_preview_reply(engine::ReconstructionPreview preview);
ReplyText encode_reconstruction_comparison(engine::ReconstructionComparison comparison);

}  // namespace kld::app
