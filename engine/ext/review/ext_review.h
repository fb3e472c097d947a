// The EXT review steps the command bodies call: the evidence read that
// answers the scan document and its digest, the preview admission, and the
// preview read. Each runs its EXT work in the interactive lane on an image
// proven unchanged, under the request's run control, and keeps nothing.
#pragma once

#include <expected>
#include <string>

#include "engine/ext/review/ext_read_range.h"
#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/review/ext_session_steps.h"
#include "engine/sources/scan_control.h"

namespace kld::engine::ext {

struct ExtEvidenceRead {
  ExtScanIndex index;
  std::string evidence_digest;
  SourceSpec source;
  ExtPartitionSelection partition;
};

// Running, not paused, cancelled or proceeding, and no stop flag.
bool ext_control_usable(const ScanControl& control);

// Lane instances: the evidence rebuilt and bound; the selection's verdict
// (its read plan released); the preview read.
std::expected<ExtEvidenceRead, std::string> ext_review_evidence_op(const ScanControlPtr& control,
                                                                   const ScanControlPtr& caller,
                                                                   const SourceSpec& spec,
                                                                   ExtPartitionSelection partition);
std::expected<ExtPreviewAdmission, std::string> ext_observation_select_op(
    const ScanControlPtr& control, const ScanControlPtr& caller, const SourceSpec& spec,
    ExtPartitionSelection partition, const ExtPreviewSelection& selection);
std::expected<ExtPreviewRead, std::string> ext_preview_read_op(const ScanControlPtr& control,
                                                               const ScanControlPtr& caller,
                                                               const SourceSpec& spec,
                                                               ExtPartitionSelection partition,
                                                               const ExtPreviewRequest& request);

// The steps of read_ext_evidence, inspect_ext_preview_admission and
// read_ext_preview_range.
std::expected<ExtEvidenceRead, std::string> ext_review_metadata_evidence(
    const SourceSpec& source, ExtPartitionSelection partition, const ScanControlPtr& control);
std::expected<ExtPreviewAdmission, std::string> ext_metadata_evidence(
    const ExtReview& review, const ExtPreviewSelection& selection, const ScanControlPtr& control);
std::expected<ExtPreviewRead, std::string> ext_preview_metadata_evidence(
    const ExtReview& review, const ExtPreviewRequest& request, const ScanControlPtr& control);

}  // namespace kld::engine::ext
