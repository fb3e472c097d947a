// The preview and thumbnail subcommands' shared pieces: one lane run over a
// stored row with what its reads took from the budget, and the line form of
// its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "engine/preview/candidate_preview_record.h"
#include "engine/sources/interactive_scope.h"
#include "engine/store/candidate_entry.h"

namespace kld::inspect {

using PreviewAnswer = std::expected<engine::CandidatePreview, std::string>;

// Runs `step` in its own lane run of `budget` and prints
// {"id","name", the preview's members in the reply's order, "read_bytes",
// "reads"} or {"id","name","error","read_bytes","reads"}. The members are
// photo (left out when absent), kind, mime (null when absent), data,
// truncated, note. With `data_length` the data's byte count
// ("data_length") stands in its place, so that a benchmark times the build
// rather than the printing of its payload. False when the line could not be
// written.
bool print_lane_preview(const engine::ScanControlPtr& control, const engine::LaneBudget& budget,
                        const kld::store::CandidateEntry& entry,
                        const std::function<PreviewAnswer()>& step, bool data_length = false);

}  // namespace kld::inspect
