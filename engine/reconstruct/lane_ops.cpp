/*
 * Runs research, preview and comparison for one candidate entry, each as a chain of checks in
 * which the first failure returns its text and ends the step. Research gets its allocation from
 * the entry and the lane, while preview and comparison get theirs through review_allocation, which
 * ties it to the session's scope and report. The file bytes are then read through that
 * allocation's view and filesystem. Before a result goes out, the source is verified again and the
 * stop state is asked once more, so work done over a source that no longer verifies is dropped.
 */
#include "engine/reconstruct/lane_ops.h"

#include "zephrin/fs/object_id.h"

namespace kld::engine {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Steps 1 to 6 shared by the preview and the comparison: the session still
// belongs to the row, its scope is sound, the allocation evidence is
// re-established with that scope and its geometry is the searched one.
std::expected<ReconstructionAllocation, std::string> review_allocation(
    const ReconstructionSession& session, const CandidateEntry& entry,
    const ReconstructionServices& services) {
  // The session is held against the entry first, because the scope, lane and report used further
  // down are taken from it.
  if (auto s = check_reconstruction_session(session, entry, services); !s) return fail(s.error());
  if (auto r = check_reconstruction_request(entry, services); !r) return fail(r.error());
  if (!reconstruction_scope_valid(session.scope_offset, session.scope_length))
    return fail(REFUSE_SCOPE);
  // The session's own scope is passed in, where research passes nullopt, so the allocation is
  // established for the range this session carries.
  auto allocation = check_reconstruction_allocation(
      entry, ReconstructionScope{session.scope_offset, session.scope_length}, session.lane,
      services);
  if (!allocation) return fail(allocation.error());
  // The allocation has just been computed anew, so it must agree with the session's report before
  // a hypothesis is read through it.
  if (auto g = check_reconstruction_geometry(*allocation, session.report); !g)
    return fail(g.error());
  if (reconstruction_stop_requested(session)) return fail(REVIEW_CANCELLED);
  return allocation;
}

// Step 9: nothing moved while the step ran.
std::expected<void, std::string> review_settled(const ReconstructionSession& session,
                                                const CandidateEntry& entry,
                                                const ReconstructionServices& services) {
  // The checks made before the reads cannot speak for what happened during them, so source and
  // session are both checked again. The stop comes last, so a cancel that arrives during these two
  // checks still wins over the result.
  if (auto v = services.verify_session_source(*entry.spec); !v) return fail(v.error());
  if (auto s = check_reconstruction_session(session, entry, services); !s) return fail(s.error());
  if (reconstruction_stop_requested(session)) return fail(REVIEW_CANCELLED);
  return {};
}

}  // namespace

ReconstructionStop reconstruction_session_stop_check(const ReconstructionSession& session) {
  // The session is captured by reference, so the callback must not outlive it. The operations
  // below keep the callback in a local and use it only within their own call.
  return [&session] { return reconstruction_stop_requested(session); };
}

ReconstructionStop reconstruction_lane_stop_check(const ScanControlPtr& lane) {
  // The lane handle is copied into the callback, which therefore does not depend on the caller's
  // variable staying alive.
  return [lane] { return reconstruction_lane_stopped(lane); };
}

std::expected<ResearchOutcome, std::string> reconstruction_research_op(
    const CandidateEntry& entry, const ScanControlPtr& lane, const ReconstructionServices& services,
    const ReconstructionSearchLimits& limits) {
  // With nullopt no scope is imposed. The one the allocation ends up with is returned beside the
  // report, so the caller can keep both together.
  auto allocation = check_reconstruction_allocation(entry, std::nullopt, lane, services);
  if (!allocation) return fail(allocation.error());
  auto report =
      search_reconstruction_hypotheses(*allocation->view, *allocation->filesystem, *allocation,
                                       entry.row.id, reconstruction_lane_stop_check(lane), limits);
  if (!report) return fail(report.error());
  if (auto v = services.verify_session_source(*entry.spec); !v) return fail(v.error());
  // A report that came back without an error is still dropped when the lane has stopped by now.
  if (reconstruction_lane_stopped(lane)) return fail(RESEARCH_STOPPED);
  // The search is given only the row id, so the reference of the filesystem object is added to its
  // report here.
  report->selected_reference = zephrin::fs::to_string(entry.candidate.filesystem_object);
  return ResearchOutcome{{allocation->scope_offset, allocation->scope_length}, std::move(*report)};
}

std::expected<ReconstructionPreview, std::string> reconstruction_preview_op(
    const ReconstructionSession& session, const CandidateEntry& entry,
    const ReconstructionHypothesis& hypothesis, const ReconstructionServices& services) {
  auto allocation = review_allocation(session, entry, services);
  if (!allocation) return fail(allocation.error());
  const ReconstructionStop stop = reconstruction_session_stop_check(session);
  // The layout needs no separate check here, since read_back_hypothesis revalidates it before it
  // reads.
  auto back = read_back_hypothesis(*allocation->view, *allocation->filesystem, *allocation,
                                   hypothesis, stop);
  if (!back) return fail(back.error());
  auto preview = encode_reconstruction_preview(hypothesis, *back, stop);
  if (!preview) return fail(preview.error());
  if (auto s = review_settled(session, entry, services); !s) return fail(s.error());
  return preview;
}

std::expected<ReconstructionComparison, std::string> reconstruction_compare_op(
    const ReconstructionSession& session, const CandidateEntry& entry,
    const ReconstructionHypothesis& left, const ReconstructionHypothesis& right,
    const ReconstructionServices& services) {
  auto allocation = review_allocation(session, entry, services);
  if (!allocation) return fail(allocation.error());
  const ReconstructionStop stop = reconstruction_session_stop_check(session);
  const auto& view = *allocation->view;
  const auto& fs = *allocation->filesystem;
  // Both layouts are checked before either file is read, so a bad right hypothesis fails without
  // the cost of reading and decoding the left one. Each read-back then repeats the check for its
  // own side.
  for (const ReconstructionHypothesis* h : {&left, &right})
    if (auto v = revalidate_hypothesis_layout(view, fs, *allocation, *h, stop); !v)
      return fail(v.error());
  auto left_back = read_back_hypothesis(view, fs, *allocation, left, stop);
  if (!left_back) return fail(left_back.error());
  auto right_back = read_back_hypothesis(view, fs, *allocation, right, stop);
  if (!right_back) return fail(right_back.error());
  auto comparison = compare_hypothesis_bytes(left, right, *left_back, *right_back, stop);
  if (!comparison) return fail(comparison.error());
  if (auto s = review_settled(session, entry, services); !s) return fail(s.error());
  return comparison;
}

}  // namespace kld::engine
