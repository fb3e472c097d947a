// One stored row of the result store: the candidate, its list form, and what
// the scan attaches so that the content can be reopened later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/records/journal_evidence.h"
#include "engine/source_records/source_spec.h"
#include "engine/store/candidate_row.h"
#include "zephrin/fs/interfaces.h"

namespace kld::store {

using engine::JournalNameEvidence;
using engine::SourceSpec;

struct CandidateEntry {
  RecoveryCandidate candidate;
  CandidateRow row;  // its id is the entry's id
  // The candidate source of the candidate's origin (its content provider).
  zephrin::fs::SharedCandidateSource provider;
  std::string label;  // "Volume", "Partition {n}" or "RAW source"
  // The SourceSpec as it was frozen at scan time.
  std::shared_ptr<const SourceSpec> spec;
  std::uint64_t base = 0;  // the volume's byte offset in the source
  bool directory = false;  // a deleted directory
  std::shared_ptr<const JournalNameEvidence> journal_evidence;
};

// The list form of a row of either row source: the store's entries or the
// live row list of plain rows.
inline const CandidateRow& row_of(const CandidateEntry& entry) { return entry.row; }
inline CandidateRow& row_of(CandidateEntry& entry) { return entry.row; }
inline const CandidateRow& row_of(const CandidateRow& row) { return row; }
inline CandidateRow& row_of(CandidateRow& row) { return row; }

}  // namespace kld::store
