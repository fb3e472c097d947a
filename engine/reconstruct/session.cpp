/*
 * Guards and runs the search, preview and comparison steps, each of which goes through
 * run_preview_lane under the foreground budget. The search packs its report, lane, entry and scope
 * into a shared session. The two review calls take that session back, check it against the entry,
 * look up hypotheses by id and run on the session's own lane.
 */
#include "engine/reconstruct/session.h"

#include "engine/scan/interactive_lane.h"

namespace kld::engine {

std::expected<SharedReconstructionSession, std::string> start_reconstruction_search(
    const CandidateEntry& entry, const ScanControlPtr& lane, CancelToken token,
    const ReconstructionServices& services, const ReconstructionSearchLimits& limits) {
  // A refused request returns here, before it takes up the lane.
  if (auto r = check_reconstruction_request(entry, services); !r) return std::unexpected(r.error());
  auto outcome = run_preview_lane(lane, FOREGROUND_LANE_BUDGET, std::move(token), [&] {
    return reconstruction_research_op(entry, lane, services, limits);
  });
  if (!outcome) return std::unexpected(outcome.error());
  auto session = std::make_shared<ReconstructionSession>();
  session->entry = entry;
  session->report = std::move(outcome->report);
  session->lane = lane;
  // Only the report was moved out of the outcome, so its scope can still be read.
  session->scope_offset = outcome->scope.offset;
  session->scope_length = outcome->scope.length;
  return session;
}

std::expected<ReconstructionPreview, std::string> preview_reconstruction_hypothesis(
    const ReconstructionSession& session, const CandidateEntry& entry, std::string_view id,
    CancelToken token, const ReconstructionServices& services) {
  if (auto s = check_reconstruction_session(session, entry, services); !s)
    return std::unexpected(s.error());
  auto hypothesis = find_reconstruction_hypothesis(session, id);
  if (!hypothesis) return std::unexpected(hypothesis.error());
  // The session is checked again after the lookup, so a change in between is refused before the
  // lane starts.
  if (auto s = check_reconstruction_session(session, entry, services); !s)
    return std::unexpected(s.error());
  return run_preview_lane(session.lane, FOREGROUND_LANE_BUDGET, std::move(token), [&] {
    return reconstruction_preview_op(session, entry, **hypothesis, services);
  });
}

std::expected<ReconstructionComparison, std::string> compare_reconstruction_hypotheses(
    const ReconstructionSession& session, const CandidateEntry& entry, std::string_view left_id,
    std::string_view right_id, CancelToken token, const ReconstructionServices& services) {
  if (auto s = check_reconstruction_session(session, entry, services); !s)
    return std::unexpected(s.error());
  // Equal ids are refused before either is looked up, so this error wins even for an unknown id.
  // After that a bad left id is reported before a bad right one.
  if (left_id == right_id) return std::unexpected(std::string(REVIEW_SAME_ID));
  auto left = find_reconstruction_hypothesis(session, left_id);
  if (!left) return std::unexpected(left.error());
  auto right = find_reconstruction_hypothesis(session, right_id);
  if (!right) return std::unexpected(right.error());
  if (auto s = check_reconstruction_session(session, entry, services); !s)
    return std::unexpected(s.error());
  return run_preview_lane(session.lane, FOREGROUND_LANE_BUDGET, std::move(token), [&] {
    return reconstruction_compare_op(session, entry, **left, **right, services);
  });
}

}  // namespace kld::engine
