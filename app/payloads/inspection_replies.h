// The replies of the preview pane's tools: the inspection of one candidate
// with its integrity evidence, the comparison of two, and the preview (or
// thumbnail) of one. Members in their records' order; absent evidence is
// null, never left out.
#pragma once

#include <optional>

#include "engine/inspect/inspection_records.h"
#include "engine/json/reply_writer.h"
#include "engine/preview/candidate_preview_record.h"

namespace kld::app {

using engine::JsonOut;
using engine::ReplyStatus;
using engine::ReplyText;

// The 18 members of an inspection, `integrity` null when not assessed.
ReplyStatus write_candidate_inspection(JsonOut& o, const engine::CandidateInspection& v);
ReplyStatus write_integrity_report(JsonOut& o, const engine::IntegrityReport& v);
// result, the headers and digests, note, then extent_relation (always an
// object).
ReplyStatus write_candidate_comparison(JsonOut& o, const engine::CandidateComparison& v);
// photo (left out when absent), kind, mime (null when absent), data,
// truncated, note.
ReplyStatus write_preview(JsonOut& o, const engine::CandidatePreview& v);

ReplyText encode_candidate_inspection(engine::CandidateInspection inspection);
ReplyText encode_candidate_comparison(engine::CandidateComparison comparison);
ReplyText encode_preview(engine::CandidatePreview preview);
ReplyText encode_preview_reply(engine::CandidatePreview preview);
// The thumbnail's answer: the preview object, or null when there is none.
ReplyText encode_thumbnail_reply(std::optional<engine::CandidatePreview> preview);

}  // namespace kld::app
