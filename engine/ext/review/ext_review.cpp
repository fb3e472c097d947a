/*
 * Runs the EXT review operations: gathering metadata evidence, admitting one selected row and
 * reading a range of its content. The functions that take a review or a source check their input,
 * the control and the kind of image, then enter run_preview_lane. Inside the lane the matching _op
 * function passes a step to run_on_verified_ext_image, which calls it with the volume, partition
 * and stop inputs. The control is checked again after the lane, so a result completed during a
 * cancel is not handed out.
 */
#include "engine/ext/review/ext_review.h"

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/scan/interactive_lane.h"

namespace kld::engine::ext {

namespace {

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(ext_preview_refusal(reason));
}

template <typename T>
using Step = std::function<std::expected<T, std::string>(const ExtStepInputs&)>;

// The checks around a preview step's lane run: the control before and
// after, the ordinary image, and the lane itself.
template <typename Work>
auto preview_step(const ExtReview& review, const ScanControlPtr& control, Work&& work)
    -> std::invoke_result_t<Work&> {
  // Checked before the lane is entered, so a paused or stopped control starts no work.
  if (!ext_control_usable(*control)) return refuse("cancelled or inactive control");
  if (!is_ordinary_raw_image(review.source))
    return std::unexpected(std::string(EXT_ORDINARY_RAW_REQUIRED));
  auto result = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, work);
  // The lane's own error is returned before the control is looked at again, so a real failure
  // keeps its text even if a cancel arrived meanwhile.
  if (!result) return result;
  if (!ext_control_usable(*control)) return refuse("cancelled before publication");
  return result;
}

}  // namespace

// Paused is unusable too: the caller gets a refusal and is not made to wait.
bool ext_control_usable(const ScanControl& control) {
  return control.state() == RunState::Running && !control.stop_flag();
}

std::expected<ExtEvidenceRead, std::string> ext_review_evidence_op(
    const ScanControlPtr& control, const ScanControlPtr& caller, const SourceSpec& spec,
    ExtPartitionSelection partition) {
  // The lambda spells out its return type because its body returns both refusals and a value, from
  // which no single type can be deduced.
  const Step<ExtEvidenceRead> step =
      [&](const ExtStepInputs& in) -> std::expected<ExtEvidenceRead, std::string> {
    auto index = build_ext_scan_index(in.volume, in.view_base, in.partition, in.stop);
    if (!index) return std::unexpected(index.error().message());
    auto digest = bind_metadata_evidence(*index);
    if (!digest) return refuse(digest.error());
    // A stop that arrived while the index was being built or hashed discards the finished work
    // here.
    if (ext_image_stop_check(*control)) return std::unexpected(std::string(EXT_STOP_TEXT));
    // The digest was computed from the index above, so the index may be moved only now. Spec and
    // partition are taken from the step's inputs, so the result records what the step ran on.
    return ExtEvidenceRead{std::move(*index), std::move(*digest), in.spec, in.partition};
  };
  return run_on_verified_ext_image<ExtEvidenceRead>(control, caller, spec, partition,
                                                    ExtStopKind::Step, step);
}

std::expected<ExtPreviewAdmission, std::string> ext_observation_select_op(
    const ScanControlPtr& control, const ScanControlPtr& caller, const SourceSpec& spec,
    ExtPartitionSelection partition, const ExtPreviewSelection& selection) {
  // Captures by reference, which holds because the step's result is returned from this same call,
  // while selection is still alive.
  const Step<ExtPreviewAdmission> step =
      [&](const ExtStepInputs& in) -> std::expected<ExtPreviewAdmission, std::string> {
    auto selected =
        select_ext_observation(in.volume, in.view_base, in.partition, selection, in.stop);
    if (!selected) return std::unexpected(selected.error());
    // Only the admission leaves the step; whatever else the selection result holds ends with it.
    return std::move(selected->admission);
  };
  return run_on_verified_ext_image<ExtPreviewAdmission>(control, caller, spec, partition,
                                                        ExtStopKind::Step, step);
}

std::expected<ExtPreviewRead, std::string> ext_preview_read_op(const ScanControlPtr& control,
                                                               const ScanControlPtr& caller,
                                                               const SourceSpec& spec,
                                                               ExtPartitionSelection partition,
                                                               const ExtPreviewRequest& request) {
  const Step<ExtPreviewRead> step = [&](const ExtStepInputs& in) {
    // Errors from the read pass through as they are, without the preview prefix being added here.
    return read_ext_content_range(in.volume, in.view_base, in.partition, request, in.stop);
  };
  return run_on_verified_ext_image<ExtPreviewRead>(control, caller, spec, partition,
                                                   ExtStopKind::Step, step);
}

std::expected<ExtEvidenceRead, std::string> ext_review_metadata_evidence(
    const SourceSpec& source, ExtPartitionSelection partition, const ScanControlPtr& control) {
  // Stricter than the other two entry points: the source must already carry its backing identity
  // and its disk set. All of these faults share one refusal text.
  if (!ext_control_usable(*control) || !source.usn_backing || !source.disks)
    return refuse("active control and reserved backing identity required");
  if (!is_ordinary_raw_image(source))
    return std::unexpected(std::string(EXT_ORDINARY_RAW_REQUIRED));
  // preview_step needs an ExtReview and there is only a source here, so its checks are repeated by
  // hand. A change to the checks there has to be made here as well.
  auto read = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, [&] {
    return ext_review_evidence_op(control, control, source, partition);
  });
  if (!read) return read;
  if (!ext_control_usable(*control)) return refuse("cancelled before publication");
  return read;
}

std::expected<ExtPreviewAdmission, std::string> ext_metadata_evidence(
    const ExtReview& review, const ExtPreviewSelection& selection, const ScanControlPtr& control) {
  // Compared before the lane is entered, so a selection from another review costs no image access.
  if (auto b = check_evidence_binding(review.evidence_digest, selection); !b)
    return std::unexpected(b.error());
  return preview_step(review, control, [&] {
    return ext_observation_select_op(control, control, review.source, review.partition, selection);
  });
}

std::expected<ExtPreviewRead, std::string> ext_preview_metadata_evidence(
    const ExtReview& review, const ExtPreviewRequest& request, const ScanControlPtr& control) {
  // The request's own form is judged before its binding, so a bad offset is reported even when the
  // evidence digest no longer matches.
  if (auto c = check_ext_preview_request(request); !c) return std::unexpected(c.error());
  if (auto b = check_evidence_binding(review.evidence_digest, request.selection); !b)
    return std::unexpected(b.error());
  return preview_step(review, control, [&] {
    return ext_preview_read_op(control, control, review.source, review.partition, request);
  });
}

}  // namespace kld::engine::ext
