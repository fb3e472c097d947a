#include "engine/store/journal_name.h"

#include <fmt/format.h>

#include <utility>

#include "engine/store/file_category.h"

namespace kld::store {

namespace {

std::string reference_text(const engine::FileReference& r) {
  return fmt::format("{}:{}", r.record, r.sequence);
}

JournalScopeDisplay scope_display(const engine::JournalScope& scope) {
  JournalScopeDisplay d;
  d.volume_serial = fmt::format("{}", scope.volume_serial);
  d.journal_reference = reference_text(scope.journal);
  d.coverage_start = fmt::format("{}", scope.coverage_start);
  d.coverage_end = fmt::format("{}", scope.coverage_end);
  d.retained_sha256 = scope.retained_sha256;
  d.prefix_omitted = scope.prefix_omitted;
  if (scope.generation) {
    d.journal_id = fmt::format("{}", scope.generation->journal_id);
    d.lowest_valid_usn = fmt::format("{}", scope.generation->lowest_valid_usn);
  }
  return d;
}

}  // namespace

void apply_journal_name_evidence(CandidateRow& row, const RecoveryCandidate& candidate,
                                 std::string_view base_label, bool directory,
                                 const JournalNameEvidence& evidence) {
  const bool journal_only = candidate.evidence.source == zephrin::fs::EvidenceSource::Journal;
  if (!directory && !candidate.logical_size) row.size = "Unknown";
  if (journal_only) {
    row.path = fmt::format("{} / Journal evidence", base_label);
    row.folders.clear();
    if (base_label != "Volume") row.folders.emplace_back(base_label);
    row.folders.emplace_back("Journal evidence");
    row.kind =
        evidence.directory ? std::string("Others") : std::string(candidate_category(evidence.name));
    row.recoverable = false;
  }

  row.detail += fmt::format(
      " USN Journal observed name: {} (record {}, sequence {}, USN {}, event FILETIME {}).",
      evidence.name, evidence.reference.record, evidence.reference.sequence, evidence.event_usn,
      evidence.event_filetime);
  if (evidence.historical_path)
    row.detail += fmt::format(" Journal-inferred historical path: {}.", *evidence.historical_path);
  row.detail += " Journal evidence is historical metadata, not content validation.";

  auto display = std::make_shared<JournalNameDisplay>();
  if (evidence.scope) display->scope = scope_display(*evidence.scope);
  display->name = evidence.name;
  display->historical_path = evidence.historical_path;
  if (!journal_only) display->original_name = candidate.original_name;
  display->reference = reference_text(evidence.reference);
  display->parent = reference_text(evidence.parent);
  display->event_usn = fmt::format("{}", evidence.event_usn);
  display->event_filetime = fmt::format("{}", evidence.event_filetime);
  display->reason = evidence.reason;
  display->directory = evidence.directory;
  display->journal_only = journal_only;
  row.journal_name = std::move(display);
}

void set_journal_name_evidence(CandidateEntry& entry,
                               std::shared_ptr<const JournalNameEvidence> evidence) {
  if (!evidence) return;
  apply_journal_name_evidence(entry.row, entry.candidate, entry.label, entry.directory, *evidence);
  entry.journal_evidence = std::move(evidence);
}

}  // namespace kld::store
