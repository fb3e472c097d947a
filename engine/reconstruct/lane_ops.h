// The three reconstruction steps as operations of the interactive lane: the
// order of their checks, the stop callbacks they hand down, and the texts
// they answer. They run inside run_preview_lane on the caller's thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "engine/reconstruct/admission.h"
#include "engine/reconstruct/review.h"
#include "engine/reconstruct/search.h"

namespace kld::engine {

inline constexpr const char* RESEARCH_STOPPED =
    "Reconstruction research cancelled or read budget reached";

// Stops when the session is invalidated or its lane stopped.
ReconstructionStop reconstruction_session_stop_check(const ReconstructionSession& session);
// Stops when the lane's control or the thread's interactive scope stopped.
ReconstructionStop reconstruction_lane_stop_check(const ScanControlPtr& lane);

struct ResearchOutcome {
  ReconstructionScope scope;
  ReconstructionReport report;
};

std::expected<ResearchOutcome, std::string> reconstruction_research_op(
    const CandidateEntry& entry, const ScanControlPtr& lane, const ReconstructionServices& services,
    const ReconstructionSearchLimits& limits = {});

std::expected<ReconstructionPreview, std::string> reconstruction_preview_op(
    const ReconstructionSession& session, const CandidateEntry& entry,
    const ReconstructionHypothesis& hypothesis, const ReconstructionServices& services);

std::expected<ReconstructionComparison, std::string> reconstruction_compare_op(
    const ReconstructionSession& session, const CandidateEntry& entry,
    const ReconstructionHypothesis& left, const ReconstructionHypothesis& right,
    const ReconstructionServices& services);

}  // namespace kld::engine
