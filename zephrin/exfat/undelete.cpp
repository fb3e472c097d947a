/*
 * Turns a deleted entry set found by the directory walk into a recovery candidate. Both builders
 * start from common_candidate, which fills identity, path, timestamps and metadata evidence from
 * the entry alone. The full builder then locates the clusters, counts their state in the
 * allocation bitmap, examines the content when the layout is complete and derives the health from
 * all that evidence. The metadata-only builder stops at the contiguous layout and leaves the
 * health unassessed.
 */
#include "zephrin/exfat/undelete.h"

#include <fmt/format.h>

#include "base/uuid.h"
#include "zephrin/exfat/candidate_source.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/fs/timestamps.h"
#include "zephrin/health/content.h"
#include "zephrin/health/file_type.h"
#include "zephrin/health/verdict.h"

namespace zephrin::exfat {

using zephrin::fs::AllocationEvidence;
using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::ExtentEvidence;
using zephrin::fs::RecoveryCandidate;
using zephrin::fs::RecoveryDiagnostic;

namespace {

constexpr const char* CHECKSUM_WARNING =
    "The directory entry set checksum does not match; some fields may be damaged";
constexpr const char* DELETED_PARENT_NOTE =
    "The original path passes through a deleted directory whose name survived";

// The fields both builders set alike; evidence.metadata included.
RecoveryCandidate common_candidate(const ExFatCandidateSource& source, const ExFatWalkEntry& w) {
  const ExFatFileEntry& e = w.entry;
  RecoveryCandidate c;
  c.id = kld::base::uuid_v4();
  c.source_id = source.source_id();
  c.filesystem = zephrin::fs::FileSystemKind::ExFat;
  // The id above is random for each call, so the position of the entry set is what identifies the
  // same file across scans.
  c.filesystem_object = zephrin::fs::ExFatObject{e.entry_offset};
  c.original_name = e.name;
  c.original_path = w.path;
  c.path_uncertain = false;
  c.logical_size = e.data_length;
  c.deleted = true;
  c.timestamps = zephrin::fs::whole_second_timestamps(e.created, e.modified, e.accessed);
  c.evidence.source = zephrin::fs::EvidenceSource::FilesystemMetadata;
  c.evidence.storage = source.storage_evidence();
  auto& m = c.evidence.metadata;
  m.logical_size = e.data_length;
  m.valid_record = e.checksum_valid;
  m.filename_available = !e.name.empty();
  m.original_parent_available = true;
  m.parent_reference_valid = true;
  m.logical_size_available = true;
  // The access time alone does not count; a created or modified time must have been decoded.
  m.timestamps_available = e.created.has_value() || e.modified.has_value();
  return c;
}

void add(std::vector<RecoveryDiagnostic>& list, DiagnosticSeverity severity, std::string text) {
  list.push_back({severity, std::move(text)});
}

}  // namespace

// Builds the evidence in three stages: layout and allocation, content, health. A failing stage
// adds a diagnostic and leaves its evidence at a weaker value, so the later stages still run.
RecoveryCandidate exfat_deleted_candidate(const ExFatCandidateSource& source,
                                          const ExFatWalkEntry& w) {
  const ExFatVolume& volume = *source.volume();
  const ExFatFileEntry& e = w.entry;
  // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters give n = 2.
  const std::uint64_t n = clusters_for_length(e.data_length, volume.cluster_size());
  RecoveryCandidate c = common_candidate(source, w);
  std::vector<RecoveryDiagnostic> diagnostics;
  if (!e.checksum_valid) add(diagnostics, DiagnosticSeverity::Warning, CHECKSUM_WARNING);
  if (w.under_deleted_directory) add(diagnostics, DiagnosticSeverity::Info, DELETED_PARENT_NOTE);

  ExtentEvidence x;
  AllocationEvidence a;
  // A contiguous run needs no FAT chain: first cluster and length fix the whole layout, so it is
  // known, complete and in one extent.
  if (auto run = exfat_contiguous_extent(volume, e)) {
    x.layout_start = run->offset;
    x.total_clusters = n;
    x.expected_clusters = n;
    x.extent_count = 1;
    x.layout_contiguous = true;
    x.complete = true;
    x.chain_known = true;
    if (volume.bitmap) {
      const ClusterCounts counts = count_exfat_clusters(*volume.bitmap, e.first_cluster, n);
      a.clusters_free = counts.free;
      a.clusters_allocated = counts.allocated;
      a.clusters_unknown = counts.unknown;
      a.map_available = true;
    } else {
      // Without a bitmap all n clusters count as unknown, which keeps the three counters adding up
      // to clusters_total.
      a.clusters_unknown = n;
    }
    a.clusters_total = n;
  } else if (auto plan = exfat_cluster_chain(volume, e); !plan) {
    add(diagnostics, DiagnosticSeverity::Warning,
        fmt::format("Clusters could not be determined: {}", plan.error().message()));
    x.total_clusters = 0;
    x.expected_clusters = n;
    a.map_available = volume.bitmap.has_value();
  } else {
    // When the layout comes from metadata, the chosen clusters are the file's own and only they
    // count. Otherwise every visited cluster counts, including those passed over, so that
    // allocated clusters in the way show up in the evidence.
    const std::vector<std::uint32_t>& counted = plan->from_metadata ? plan->chosen : plan->visited;
    for (std::uint32_t cluster : counted) {
      switch (exfat_cluster_state(volume, cluster)) {
        case ClusterState::Free:
          ++a.clusters_free;
          break;
        case ClusterState::Allocated:
          ++a.clusters_allocated;
          break;
        case ClusterState::Unknown:
          ++a.clusters_unknown;
          break;
      }
    }
    a.map_available = volume.bitmap.has_value();
    // Each counted cluster raised exactly one of the three counters, so this total is their sum.
    // It can differ from x.total_clusters, which covers the chosen clusters only.
    a.clusters_total = counted.size();
    // A heuristic plan that skipped nothing is a plain contiguous guess and gets this warning. One
    // that skipped clusters is marked in x.heuristic instead, so a file has one of the two signs,
    // not both.
    if (plan->heuristic && plan->skipped.empty()) {
      add(diagnostics, DiagnosticSeverity::Warning,
          "The FAT chain is gone; the file is assumed contiguous");
    }
    x.heuristic = plan->heuristic && !plan->skipped.empty();
    if (!plan->chosen.empty()) {
      // Converts only the first chosen cluster, because just its byte offset is wanted. If that
      // fails, layout_start stays unset and the rest of the evidence still stands.
      auto first =
          exfat_extents_from_clusters(volume, {plan->chosen.front()}, volume.cluster_size());
      if (first && !first->empty()) x.layout_start = first->front().offset;
    }
    x.total_clusters = plan->chosen.size();
    x.expected_clusters = n;
    x.extent_count = plan->fragments;
    x.complete = plan->complete;
    x.chain_known = plan->from_metadata;
    // A guessed layout is never reported as contiguous, even when it forms a single fragment.
    x.layout_contiguous =
        plan->complete && plan->from_metadata && !plan->heuristic && plan->fragments == 1;
  }
  c.evidence.extents = x;
  c.evidence.allocation = a;

  auto expected = zephrin::health::expected_format_from_name(e.name);
  // An empty file has no content to read, and an incomplete layout would present foreign or
  // missing data as the file's own.
  if (e.data_length > 0 && x.complete) {
    auto layout = exfat_file_extents(volume, e);
    if (!layout) {
      add(diagnostics, DiagnosticSeverity::Warning,
          fmt::format("Content could not be opened: {}", layout.error().message()));
    } else {
      zephrin::fs::ExtentReader reader(layout->source, layout->extents, layout->logical_length);
      // With content validation on, the format is examined within CONTENT_VALIDATION_LIMIT;
      // otherwise only the zero check runs. Both sample ZERO_SAMPLE_BLOCKS blocks for zeros.
      auto content =
          source.content_validation()
              ? zephrin::health::assess_content(reader, layout->logical_length,
                                                CONTENT_VALIDATION_LIMIT, ZERO_SAMPLE_BLOCKS)
              : zephrin::health::assess_zero_content(reader, layout->logical_length,
                                                     ZERO_SAMPLE_BLOCKS);
      if (!content) {
        add(diagnostics, DiagnosticSeverity::Warning,
            fmt::format("Content could not be examined: {}", content.error().message()));
      } else {
        // The move must come before the reference below is used: the zero classification reads the
        // ratio, the detected type and the validation status from the stored content.
        c.evidence.content = std::move(*content);
        const auto& ce = c.evidence.content;
        c.evidence.content.zero_assessment = zephrin::health::classify_zero_pattern(
            ce.zero_block_ratio, ce.head_is_zero, ce.detected_type.has_value(),
            expected.has_value(),
            ce.validation ? std::optional(ce.validation->status) : std::nullopt, false);
      }
    }
  }
  // Set after the content stage, because the move above replaces the whole content evidence and
  // would discard an expected type stored earlier. Out here it is also set for files whose content
  // was not read.
  c.evidence.content.expected_type = std::move(expected);
  c.evidence.metadata_only = false;
  c.evidence.diagnostics = std::move(diagnostics);
  // Must stay last: the verdict is computed from the evidence, so anything added after this call
  // would not influence it.
  c.health = zephrin::health::assess_recovery_health(c.evidence, source.health_policy());
  return c;
}

// Works from the walk entry and the volume already in memory, which makes it cheap enough for
// listing many files. Allocation evidence keeps its defaults, and a file that is not contiguous
// simply gets no layout start.
RecoveryCandidate exfat_metadata_candidate(const ExFatCandidateSource& source,
                                           const ExFatWalkEntry& w) {
  const ExFatVolume& volume = *source.volume();
  RecoveryCandidate c = common_candidate(source, w);
  auto& diagnostics = c.evidence.diagnostics;
  if (w.under_deleted_directory) add(diagnostics, DiagnosticSeverity::Info, DELETED_PARENT_NOTE);
  if (!w.entry.checksum_valid) add(diagnostics, DiagnosticSeverity::Warning, CHECKSUM_WARNING);
  const auto run = exfat_contiguous_extent(volume, w.entry);
  if (run) c.evidence.extents.layout_start = run->offset;
  c.evidence.extents.layout_contiguous = run.has_value();
  c.evidence.extents.chain_known = true;
  c.evidence.content.expected_type = zephrin::health::expected_format_from_name(w.entry.name);
  c.evidence.metadata_only = true;
  // A placeholder verdict with its reason, so that deferred checks are not mistaken for a bad or
  // good result.
  c.health =
      zephrin::fs::unassessed_health("Metadata only; allocation and content validation deferred");
  return c;
}

}  // namespace zephrin::exfat
