// The three entry points of the reconstruction feature: a search that makes
// a session, and the preview and comparison of its hypotheses. Each admits
// the row, then runs its step as one operation of the session's lane.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/reconstruct/lane_ops.h"
#include "engine/sources/interactive_scope.h"

namespace kld::engine {

std::expected<SharedReconstructionSession, std::string> start_reconstruction_search(
    const CandidateEntry& entry, const ScanControlPtr& lane, CancelToken token,
    const ReconstructionServices& services, const ReconstructionSearchLimits& limits = {});

std::expected<ReconstructionPreview, std::string> preview_reconstruction_hypothesis(
    const ReconstructionSession& session, const CandidateEntry& entry, std::string_view id,
    CancelToken token, const ReconstructionServices& services);

std::expected<ReconstructionComparison, std::string> compare_reconstruction_hypotheses(
    const ReconstructionSession& session, const CandidateEntry& entry, std::string_view left_id,
    std::string_view right_id, CancelToken token, const ReconstructionServices& services);

}  // namespace kld::engine
