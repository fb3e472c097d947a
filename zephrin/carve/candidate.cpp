/*
 * Turns an accepted carving outcome into a recovery candidate. Type, offset and length are settled
 * first, then the evidence is filled in: extents, allocation, diagnostics and a content assessment
 * read from the source. The validator's checks are merged with that assessment, and the health
 * verdict comes last because it is computed from the collected evidence. A failed content read
 * becomes a warning, so a candidate is still returned.
 */
#include "zephrin/carve/candidate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/health/content.h"
#include "zephrin/health/verdict.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using namespace zephrin::fs;

// Orders statuses from best to worst so that merge_validation can compare them. The return after
// the switch treats a value outside the enumeration like Unknown.
int status_rank(ValidationStatus s) {
  switch (s) {
    case ValidationStatus::Valid:
      return 0;
    case ValidationStatus::MostlyValid:
      return 1;
    case ValidationStatus::Unknown:
      return 2;
    case ValidationStatus::Damaged:
      return 3;
    case ValidationStatus::Invalid:
      return 4;
  }
  return 2;
}

void add(RecoveryEvidence& ev, DiagnosticSeverity severity, std::string message) {
  ev.diagnostics.push_back(RecoveryDiagnostic{severity, std::move(message)});
}

}  // namespace

ValidationResult merge_validation(const CarveOutcome& outcome,
                                  const std::optional<ValidationResult>& assessed) {
  ValidationResult v;
  v.checks = outcome.checks;
  v.status = outcome.status;
  if (!assessed) return v;
  v.checks.insert(v.checks.end(), assessed->checks.begin(), assessed->checks.end());
  // The worse status wins: Valid (0) with an assessed Unknown (2) gives Unknown, while Damaged (3)
  // with an assessed Valid (0) stays Damaged.
  if (status_rank(assessed->status) >= status_rank(outcome.status)) v.status = assessed->status;
  return v;
}

RecoveryCandidate build_carved_candidate(const Carver& carver, std::uint64_t offset,
                                         const CarveSignature& signature,
                                         const CarveOutcome& outcome,
                                         const UnreadableList& unreadable) {
  // The validator may refine the signature's type, as when a zip signature yields docx. Each of
  // the three fields falls back to the signature on its own.
  const std::string type_id = outcome.type_id.value_or(signature.id);
  const std::string description = outcome.description.value_or(signature.description);
  const std::string extension = outcome.extension.value_or(signature.extension);
  const std::uint64_t length = outcome.length;
  const std::uint64_t end = saturating_add(offset, length);
  const std::uint64_t overlap = unreadable_overlap(unreadable, offset, end);
  const FileSystem* fs = carver.filesystem_view.get();
  std::uint64_t cluster = fs != nullptr ? fs->cluster_size() : 1;
  // Guards the division below. With a cluster size of 1, the cluster counts are byte counts.
  if (cluster == 0) cluster = 1;
  // Rounds up without the overflow that adding cluster - 1 to a huge length could cause: 10,000
  // bytes in clusters of 4,096 give 2 + 1 = 3.
  const std::uint64_t clusters = length / cluster + (length % cluster != 0);
  const FileTypeDetection carved_type{type_id, description, extension};

  RecoveryCandidate c;
  c.id = kld::base::uuid_v4();
  c.source_id = carver.source_id;
  c.filesystem = carver.filesystem_kind;
  c.filesystem_object = CarvedObject{offset, type_id, extension};
  c.path_uncertain = true;
  c.logical_size = length;
  c.deleted = true;

  RecoveryEvidence& ev = c.evidence;
  ev.source = EvidenceSource::FileCarving;
  ev.metadata_only = false;
  ev.metadata.logical_size_available = outcome.end_found;
  // The evidence states a size only when the end was found, whereas the candidate's own
  // logical_size holds the carved length either way.
  if (outcome.end_found) ev.metadata.logical_size = length;
  ev.extents.layout_start = offset;
  ev.extents.total_clusters = clusters;
  ev.extents.expected_clusters = clusters;
  ev.extents.unreadable_bytes = overlap;
  ev.extents.extent_count = 1;
  ev.extents.layout_contiguous = true;
  ev.extents.complete = outcome.end_found;
  if (fs != nullptr) {
    const ClusterUsage usage = fs->cluster_usage(offset, length);
    ev.allocation.clusters_free = usage.free;
    ev.allocation.clusters_allocated = usage.allocated;
    ev.allocation.clusters_unknown = usage.unmapped;
    ev.allocation.clusters_total =
        saturating_add(saturating_add(usage.free, usage.allocated), usage.unmapped);
    ev.allocation.map_available = fs->has_allocation_map();
  }
  ev.storage = carver.storage;

  add(ev, DiagnosticSeverity::Info,
      fmt::format("Carved from volume offset {}: {} signature", offset, signature.description));
  if (!outcome.end_found) {
    add(ev, DiagnosticSeverity::Warning,
        fmt::format("The end of the file could not be determined; {} bytes were carved up to the "
                    "last plausible structure or the size limit",
                    length));
  }
  if (overlap != 0) {
    add(ev, DiagnosticSeverity::Warning,
        fmt::format("{} bytes of this file lie in a region the device could not read; they are "
                    "zero-filled",
                    overlap));
  }

  if (length > 0) {
    const std::uint64_t source_len = carver.source->len();
    // Clips the stream to the source; the comparison comes first because the unsigned subtraction
    // would wrap for an offset past the end. The assessment still gets the full length, so it can
    // differ from what the stream delivers.
    const std::uint64_t avail = offset >= source_len ? 0 : std::min(length, source_len - offset);
    auto stream = new_extent_reader(carver.source, {Extent{offset, avail}}, avail);
    auto assessed =
        carver.validate_content && !signature.structured()
            ? zephrin::health::assess_content(*stream, length, carver.content_read_limit,
                                              carver.zero_sample_count)
            : zephrin::health::assess_zero_content(*stream, length, carver.zero_sample_count);
    if (!assessed) {
      add(ev, DiagnosticSeverity::Warning,
          fmt::format("Content could not be examined: {}", assessed.error().message()));
    } else {
      ev.content = std::move(*assessed);
    }
  }
  ContentEvidence& content = ev.content;
  // The old validation is read before it is replaced, and the result is always set, which the
  // dereference in the zero classification below relies on.
  content.validation = merge_validation(outcome, content.validation);
  // A type found by the content assessment is kept, so it can differ from the expected type, which
  // is the carved one.
  if (!content.detected_type) content.detected_type = carved_type;
  content.expected_type = carved_type;
  content.zero_assessment =
      zephrin::health::classify_zero_pattern(content.zero_block_ratio, content.head_is_zero, true,
                                             true, content.validation->status, false);

  c.health = zephrin::health::assess_recovery_health(ev, carver.health_policy);
  return c;
}

}  // namespace zephrin::carve
