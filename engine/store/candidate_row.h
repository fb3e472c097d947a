// The list form of one candidate: the texts of the result list, its place in
// the results tree, its status label and notes, and the flags the filters
// and selections test. Built once per candidate by candidate_labels (files)
// or label_deleted_directory; photo metadata and journal evidence are
// written into it later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/journal_evidence.h"
#include "engine/records/photo_metadata.h"
#include "zephrin/fs/candidate.h"

namespace kld::store {

using engine::PhotoMetadata;
using zephrin::fs::RecoveryCandidate;

// The journal scope as the result list shows it: numbers as decimal texts,
// file references as "record:sequence".
struct JournalScopeDisplay {
  std::string volume_serial;
  std::string journal_reference;
  std::string coverage_start;
  std::string coverage_end;
  std::string retained_sha256;
  bool prefix_omitted = false;
  std::optional<std::string> journal_id;  // both present only with a generation
  std::optional<std::string> lowest_valid_usn;
  bool operator==(const JournalScopeDisplay&) const = default;
};

// The journal name evidence of a row, with the row's own original name and
// whether the row is known only from the journal. The name and historical
// path are the evidence's own texts, and every row of one journal read
// refers to one immutable scope display: nothing of either is copied.
struct JournalNameDisplay {
  std::shared_ptr<const JournalScopeDisplay> scope;
  std::shared_ptr<const engine::JournalNameEvidence> evidence;
  std::optional<std::string> original_name;
  std::string reference;
  std::string parent;
  std::string event_usn;
  std::string event_filetime;
  std::uint32_t reason = 0;
  bool directory = false;
  bool journal_only = false;

  // The evidence's name; empty without evidence.
  std::string_view name() const;
  // The evidence's historical path; none without evidence.
  const std::optional<std::string>& historical_path() const;
  // Compares the scope, the name and the historical path by value.
  bool operator==(const JournalNameDisplay& other) const;
};

// Members in the order of the row's JSON form. The photo and journal members
// are rare and large, so they are held as shared immutable values: copying a
// row (every page does) copies two pointers, and a change replaces the value.
struct CandidateRow {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;
  std::string size;
  std::string offset;
  std::optional<std::string> physical_start;
  std::optional<std::string> physical_view;
  bool physical_contiguous = false;
  bool metadata_suspect = false;
  std::optional<std::string> created;
  std::optional<std::string> modified;
  std::shared_ptr<const PhotoMetadata> photo;
  std::string status;
  std::string detail;
  std::string deletion;
  bool recoverable = false;
  bool integrity_only = false;
  std::vector<std::string> folders;
  bool path_uncertain = false;
  bool directory = false;
  std::shared_ptr<const JournalNameDisplay> journal_name;
  bool generated_name = false;

  // Compares the photo and journal members by value.
  bool operator==(const CandidateRow& other) const;
};

// The row carries journal evidence marked journal-only: a file known only
// from the change journal, with no content.
inline bool is_journal_only(const CandidateRow& row) {
  return row.journal_name && row.journal_name->journal_only;
}

// Available for recovery: recoverable and not journal-only. Every selection,
// eligibility count and recovery resolution uses this one rule.
inline bool available_for_recovery(const CandidateRow& row) {
  return row.recoverable && !is_journal_only(row);
}

// The row of a file found on the volume labelled `volume_label` ("Volume",
// "Partition {n}" or "RAW source") at byte `volume_offset` of the source.
// `now` is the clock in seconds since 1970 for the future-time test; the
// first form reads the system clock.
CandidateRow candidate_labels(const RecoveryCandidate& candidate, std::string_view volume_label,
                              std::uint64_t volume_offset);
CandidateRow candidate_labels(const RecoveryCandidate& candidate, std::string_view volume_label,
                              std::uint64_t volume_offset, std::int64_t now);

// The row of a deleted directory: candidate_labels, then the directory's own
// texts and flags, its own name as its last folder.
CandidateRow label_deleted_directory(const RecoveryCandidate& candidate,
                                     std::string_view volume_label, std::uint64_t volume_offset);
CandidateRow label_deleted_directory(const RecoveryCandidate& candidate,
                                     std::string_view volume_label, std::uint64_t volume_offset,
                                     std::int64_t now);

}  // namespace kld::store
