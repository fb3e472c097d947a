/*
 * Turns one deleted directory entry from the walk into a recovery candidate with its evidence,
 * diagnostics and health. Both builders start from the same identity and metadata fields. The full
 * builder then plans the clusters, counts how many are still free, examines the content if the
 * plan is complete, and judges health last, from all the evidence gathered. The quick builder
 * stops after the recorded start and gives a placeholder health. Diagnostics are appended in a
 * fixed order, which the tests compare exactly.
 */
#include "zephrin/fat/candidates.h"

#include <fmt/format.h>

#include "zephrin/fat/plan.h"
#include "zephrin/fat/table.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/fs/timestamps.h"
#include "zephrin/health/content.h"
#include "zephrin/health/file_type.h"

namespace zephrin::fat {

using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::RecoveryDiagnostic;
using zephrin::fs::RecoveryEvidence;

namespace {

constexpr const char* DELETED_DIRECTORY_INFO =
    "The original path passes through a deleted directory whose name survived";

// The fields both builders fill the same way.
RecoveryCandidate common_candidate(const FatVolume& volume, const FatCandidateSettings& settings,
                                   const FatWalkEntry& walked) {
  const FatDirEntry& e = walked.entry;
  RecoveryCandidate c;
  // A new id is drawn on each build, so two candidates for the same entry differ here. Matching
  // them must rest on the filesystem object, path, name and size.
  c.id = kld::base::uuid_v4();
  c.source_id = settings.source_id;
  c.filesystem = filesystem_kind(volume.boot.fat_type);
  c.filesystem_object = zephrin::fs::FatObject{e.entry_offset};
  c.original_name = e.name();
  c.original_path = walked.path;
  c.path_uncertain = false;
  c.logical_size = e.size;
  c.deleted = true;
  c.timestamps = zephrin::fs::whole_second_timestamps(e.created, e.modified, e.accessed);
  RecoveryEvidence& ev = c.evidence;
  ev.source = zephrin::fs::EvidenceSource::FilesystemMetadata;
  ev.metadata.logical_size = e.size;
  ev.metadata.valid_record = true;
  ev.metadata.filename_available = true;
  ev.metadata.original_parent_available = true;
  ev.metadata.parent_reference_valid = true;
  ev.metadata.logical_size_available = true;
  // A last-accessed date alone doesn't count as having timestamps, although it is still passed on
  // above.
  ev.metadata.timestamps_available = e.created.has_value() || e.modified.has_value();
  // Derived from the name alone, so it is known before any content is read; a name such as
  // Report.txt yields no expected type.
  ev.content.expected_type = zephrin::health::expected_format_from_name(e.name());
  ev.storage = settings.storage;
  return c;
}

void add(RecoveryEvidence& ev, DiagnosticSeverity severity, std::string message) {
  ev.diagnostics.push_back(RecoveryDiagnostic{severity, std::move(message)});
}

// Explains a replaced start cluster in two parts: why the recorded one was rejected, and what
// spoke for the chosen one. With recorded cluster 5 in use and a JPEG signature at 65,541, which
// is 5 + 65,536, it names both clusters and the matching signature.
std::string inference_warning(const StartClusterInference& inf) {
  using zephrin::fs::group_thousands;
  const char* reason =
      inf.recorded_state == 1 ? "is allocated to other data" : "holds no plausible content";
  const char* because = "";
  switch (inf.evidence) {
    case InferenceEvidence::ExpectedType:
      because = "its content carries the signature of the type expected from the file name";
      break;
    case InferenceEvidence::KnownType:
      because = "its content starts with a recognisable file signature";
      break;
    case InferenceEvidence::NonZero:
      because = "it is the highest free candidate holding non-zero data (weak evidence)";
      break;
  }
  // Whole sentences for one and for several candidates, so that each can be
  // translated as it stands.
  if (inf.candidates == 1)
    return fmt::format(
        "The high word of the first cluster was cleared on deletion and the recorded cluster {} "
        "{}; cluster {} was chosen among {} free candidate sharing the low word because {}",
        group_thousands(inf.recorded), reason, group_thousands(inf.chosen),
        group_thousands(inf.candidates), because);
  return fmt::format(
      "The high word of the first cluster was cleared on deletion and the recorded cluster {} {}; "
      "cluster {} was chosen among {} free candidates sharing the low word because {}",
      group_thousands(inf.recorded), reason, group_thousands(inf.chosen),
      group_thousands(inf.candidates), because);
}

}  // namespace

RecoveryCandidate fat_deleted_candidate(const FatVolume& volume,
                                        const FatCandidateSettings& settings,
                                        const FatWalkEntry& walked) {
  const FatDirEntry& e = walked.entry;
  const FatBootSector& boot = volume.boot;
  RecoveryCandidate c = common_candidate(volume, settings, walked);
  RecoveryEvidence& ev = c.evidence;
  // Tells readers of the evidence that unset or zero fields below are findings, not work that was
  // put off.
  ev.metadata_only = false;

  // The two notes exclude each other: without a long name the first character is gone, while a
  // long name may be whole but unproven. A verified long name gets neither.
  if (!e.long_name)
    add(ev, DiagnosticSeverity::Warning,
        "The first character of the short name was lost on deletion and is shown as '?'");
  else if (e.long_name_unverified)
    add(ev, DiagnosticSeverity::Info,
        "The long name was taken from deleted entries whose checksum can no longer be verified");

  const std::uint64_t needed = fat_clusters_needed(volume, e);
  const FatResult<FatClusterPlan> plan = plan_fat_clusters(volume, e);
  // The plan must be tested before its inference is read, because a failed plan holds an error and
  // no value. Failure itself is reported further down, to keep the order of the diagnostics.
  const bool inferred = plan && plan->inference.took_place();
  // A zero high word matters only on FAT32, on a volume large enough for it, and for a file that
  // needs clusters. A failed plan counts as not inferred, so it gets this warning too.
  if (!inferred && boot.fat_type == FatType::Fat32 && e.high_word == 0 &&
      boot.cluster_count >= INFERENCE_MIN_CLUSTERS && needed > 0)
    add(ev, DiagnosticSeverity::Warning,
        "The high word of the first cluster is zero; Windows clears it on deletion, so the start "
        "of the file may be wrong on this large volume. No free cluster sharing the low word held "
        "more plausible content");
  if (inferred) add(ev, DiagnosticSeverity::Warning, inference_warning(plan->inference));
  // The figure in the message is a literal and doesn't follow the planner's search limit, so the
  // two must be changed together.
  if (plan && plan->search_exhausted)
    add(ev, DiagnosticSeverity::Warning,
        fmt::format("No free cluster was found within {} clusters after the assumed start; that "
                    "region is fully allocated, so the recorded start is probably wrong",
                    zephrin::fs::group_thousands(65'536)));
  if (walked.in_deleted_directory) add(ev, DiagnosticSeverity::Info, DELETED_DIRECTORY_INFO);

  ev.extents.expected_clusters = needed;
  ev.allocation.map_available = true;
  if (!plan) {
    add(ev, DiagnosticSeverity::Warning,
        fmt::format("Clusters could not be determined: {}", plan.error().message()));
    // An explicit 0 says that planning was tried and gave nothing, whereas the quick builder
    // leaves the field unset.
    ev.extents.total_clusters = 0;
  } else {
    const FatClusterPlan& p = *plan;
    // Without a chain, the plain run from the start is checked, including clusters the plan
    // skipped, so that overwritten ones show up. For six clusters from 4,996 with 4,998 in use,
    // this counts 6 checked and 1 allocated, though the plan itself holds 5.
    const std::vector<std::uint32_t>& checked = p.chain_used ? p.clusters : p.span;
    std::uint64_t free = 0;
    for (std::uint32_t cl : checked)
      if (read_fat_entry(volume.table, cl).kind == FatEntry::Kind::Free) ++free;
    ev.allocation.clusters_total = checked.size();
    ev.allocation.clusters_free = free;
    ev.allocation.clusters_allocated = checked.size() - free;
    ev.allocation.clusters_unknown = 0;
    if (!p.clusters.empty()) {
      if (auto off = fat_cluster_offset(volume, p.clusters.front())) ev.extents.layout_start = *off;
    }
    ev.extents.total_clusters = p.clusters.size();
    ev.extents.extent_count = p.fragments;
    // A single fragment isn't enough, since a plan without a chain merely assumes its order.
    // Contiguity is claimed only when a followed chain proves it, complete and from the recorded
    // start.
    ev.extents.layout_contiguous =
        p.fragments == 1 && !p.inference.took_place() && p.chain_used && p.complete;
    ev.extents.complete = p.complete;
    ev.extents.chain_known = p.chain_used;
    // Set only if the search had to step over clusters; an unbroken run without a chain isn't
    // marked.
    ev.extents.heuristic = !p.chain_used && !p.skipped.empty();
    ev.extents.start_inferred = p.inference.took_place();

    // Empty files and incomplete plans skip this block, so their content evidence keeps its
    // defaults and only the expected type is set.
    if (e.size > 0 && p.complete) {
      auto opened = fat_file_extents(volume, e);
      if (!opened) {
        add(ev, DiagnosticSeverity::Warning,
            fmt::format("Content could not be opened: {}", opened.error().message()));
      } else {
        zephrin::fs::ExtentReader stream(opened->source, opened->extents, opened->length);
        // With validation off only zero blocks are sampled, so no type is detected and nothing is
        // validated.
        auto content =
            settings.validate_content
                ? zephrin::health::assess_content(stream, stream.length(),
                                                  CANDIDATE_VALIDATION_LIMIT, CANDIDATE_ZERO_BLOCKS)
                : zephrin::health::assess_zero_content(stream, stream.length(),
                                                       CANDIDATE_ZERO_BLOCKS);
        if (!content) {
          add(ev, DiagnosticSeverity::Warning,
              fmt::format("Content could not be examined: {}", content.error().message()));
        } else {
          // Assigning the assessment replaces the whole content record, so the type expected from
          // the name is saved first and put back. That must happen before the zero classification,
          // which reads it.
          auto expected = std::move(ev.content.expected_type);
          ev.content = std::move(*content);
          ev.content.expected_type = std::move(expected);
          ev.content.zero_assessment = zephrin::health::classify_zero_pattern(
              ev.content.zero_block_ratio, ev.content.head_is_zero,
              ev.content.detected_type.has_value(), ev.content.expected_type.has_value(),
              ev.content.validation ? std::optional(ev.content.validation->status) : std::nullopt,
              false);
        }
      }
    }
  }
  // Runs after the last change to the evidence; anything added later would be missing from the
  // verdict.
  c.health = zephrin::health::assess_recovery_health(ev, settings.policy);
  return c;
}

RecoveryCandidate fat_metadata_candidate(const FatVolume& volume,
                                         const FatCandidateSettings& settings,
                                         const FatWalkEntry& walked) {
  const FatDirEntry& e = walked.entry;
  RecoveryCandidate c = common_candidate(volume, settings, walked);
  RecoveryEvidence& ev = c.evidence;
  ev.metadata_only = true;
  // The directory note comes before the name warning here, the reverse of the full builder.
  if (walked.in_deleted_directory) add(ev, DiagnosticSeverity::Info, DELETED_DIRECTORY_INFO);
  // One text covers both a lost first character and an unverified long name, which the full
  // builder tells apart.
  if (!e.long_name || e.long_name_unverified)
    add(ev, DiagnosticSeverity::Warning, "Deleted filename may be incomplete or unverified");
  // The full 32-bit start as recorded, high word included even on FAT12/16.
  if (auto off = fat_cluster_offset(volume, e.first_cluster)) ev.extents.layout_start = *off;
  ev.extents.chain_known = true;
  // Yields category Unknown with likelihood 0 and the reason that assessment was deferred, so the
  // result can't be mistaken for a poor verdict.
  c.health = zephrin::fs::unassessed_health(METADATA_ONLY_REASON);
  return c;
}

}  // namespace zephrin::fat
