/*
 * Writes change-journal evidence into a results row. Every form ends in the one that takes a
 * shared pointer, which appends sentences to the detail text and attaches a display object holding
 * the numbers as decimal text. When the journal is the candidate's only source, the row's path,
 * folders, kind and recoverable flag are replaced as well. The display and the entry share one
 * evidence object, and rows of the same scope can share one scope display.
 */
#include "engine/store/journal_name.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <utility>

#include "engine/store/file_category.h"

namespace kld::store {

namespace {

std::string decimal(std::uint64_t v) { return fmt::format_int(v).str(); }

void append_decimal(std::string& out, std::uint64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

// Built on the stack: a short text then fits the string's own room.
std::string reference_text(const engine::FileReference& r) {
  const fmt::format_int record(r.record);
  const fmt::format_int sequence(r.sequence);
  // Even two 64-bit numbers take at most 20 + 1 + 20 = 41 characters. Record 5 with sequence 3
  // gives "5:3".
  char text[48];
  std::memcpy(text, record.data(), record.size());
  text[record.size()] = ':';
  std::memcpy(text + record.size() + 1, sequence.data(), sequence.size());
  return std::string(text, record.size() + 1 + sequence.size());
}

JournalScopeDisplay scope_display(const engine::JournalScope& scope) {
  JournalScopeDisplay d;
  d.volume_serial = decimal(scope.volume_serial);
  d.journal_reference = reference_text(scope.journal);
  d.coverage_start = decimal(scope.coverage_start);
  d.coverage_end = decimal(scope.coverage_end);
  d.retained_sha256 = scope.retained_sha256;
  d.prefix_omitted = scope.prefix_omitted;
  // Without a generation the journal id and lowest valid USN keep the values a new display starts
  // with.
  if (scope.generation) {
    d.journal_id = decimal(scope.generation->journal_id);
    d.lowest_valid_usn = decimal(scope.generation->lowest_valid_usn);
  }
  return d;
}

// Every row of one journal carries the same scope: its display is built once
// and shared while the scope stays the same. Rows made before a change keep
// the display they were given.
std::shared_ptr<const JournalScopeDisplay> shared_scope_display(const engine::JournalScope& scope) {
  struct Last {
    engine::JournalScope scope;
    std::shared_ptr<const JournalScopeDisplay> display;
  };
  // One remembered scope per thread, so no lock is needed; two threads may hold equal but separate
  // displays. Scopes that alternate are rebuilt at each change: A, B, A builds three displays.
  thread_local std::optional<Last> last;
  if (!last || !(last->scope == scope))
    last.emplace(Last{scope, std::make_shared<const JournalScopeDisplay>(scope_display(scope))});
  return last->display;
}

}  // namespace

void apply_journal_name_evidence(CandidateRow& row, const RecoveryCandidate& candidate,
                                 std::string_view base_label, bool directory,
                                 const JournalNameEvidence& evidence) {
  // The copy gives the display an evidence object of its own, so the caller's may end after the
  // call.
  apply_journal_name_evidence(row, candidate, base_label, directory,
                              std::make_shared<const JournalNameEvidence>(evidence));
}

void apply_journal_name_evidence(CandidateRow& row, const RecoveryCandidate& candidate,
                                 std::string_view base_label, bool directory,
                                 std::shared_ptr<const JournalNameEvidence> shown) {
  if (!shown) return;
  const JournalNameEvidence& evidence = *shown;
  const bool journal_only = candidate.evidence.source == zephrin::fs::EvidenceSource::Journal;
  // A size is unknown only for a file; a directory without one keeps its text.
  if (!directory && !candidate.logical_size) row.size = "Unknown";
  if (journal_only) {
    constexpr std::string_view PLACE = " / Journal evidence";
    // base_label must not view into row.path or row.folders, because both are cleared before the
    // label is appended.
    row.path.clear();
    row.path.reserve(base_label.size() + PLACE.size());
    row.path.append(base_label).append(PLACE);
    row.folders.clear();
    // The label "Volume" appears in the path but makes no folder: the row then lies directly in
    // "Journal evidence". With the label "Disk" its folders are "Disk" and "Journal evidence".
    if (base_label != "Volume") row.folders.emplace_back(base_label);
    row.folders.emplace_back("Journal evidence");
    // Uses the directory flag of the evidence, not the parameter, which decides about the size
    // above.
    row.kind =
        evidence.directory ? std::string("Others") : std::string(candidate_category(evidence.name));
    row.recoverable = false;
  }

  constexpr std::string_view HISTORICAL =
      " Journal evidence is historical metadata, not content validation.";
  // An estimate that lets the appends below run without repeated growth. Too small a value would
  // cost a reallocation, not text.
  row.detail.reserve(row.detail.size() + evidence.name.size() +
                     (evidence.historical_path ? evidence.historical_path->size() + 40 : 0) + 160 +
                     HISTORICAL.size());
  // The sentences go after whatever detail the row already has.
  std::string& d = row.detail;
  d.append(" USN Journal observed name: ").append(evidence.name).append(" (record ");
  append_decimal(d, evidence.reference.record);
  d.append(", sequence ");
  append_decimal(d, evidence.reference.sequence);
  d.append(", USN ");
  append_decimal(d, evidence.event_usn);
  d.append(", event FILETIME ");
  append_decimal(d, evidence.event_filetime);
  d.append(").");
  if (evidence.historical_path)
    d.append(" Journal-inferred historical path: ").append(*evidence.historical_path).append(".");
  d.append(HISTORICAL);

  auto display = std::make_shared<JournalNameDisplay>();
  if (evidence.scope) display->scope = shared_scope_display(*evidence.scope);
  // A candidate known only from the journal has no other source for a name, so the field stays at
  // its default.
  if (!journal_only) display->original_name = candidate.original_name;
  display->reference = reference_text(evidence.reference);
  display->parent = reference_text(evidence.parent);
  display->event_usn = decimal(evidence.event_usn);
  display->event_filetime = decimal(evidence.event_filetime);
  display->reason = evidence.reason;
  display->directory = evidence.directory;
  display->journal_only = journal_only;
  // Moved last, since the lines above read through evidence, which refers to the object shown
  // points to. That object lives on in the display.
  display->evidence = std::move(shown);
  // Attached once it is complete; a display from an earlier call is replaced, while that call's
  // sentences stay in the detail.
  row.journal_name = std::move(display);
}

void set_journal_name_evidence(CandidateEntry& entry,
                               std::shared_ptr<const JournalNameEvidence> evidence) {
  // Null leaves the entry as it is, including evidence set before.
  if (!evidence) return;
  // Passes a copy of the pointer, because the entry takes the pointer itself on the next line.
  // Moving it here would leave the entry with null.
  apply_journal_name_evidence(entry.row, entry.candidate, entry.label, entry.directory, evidence);
  entry.journal_evidence = std::move(evidence);
}

}  // namespace kld::store
