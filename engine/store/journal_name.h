// Attaching NTFS change-journal name evidence to a row: the journal display
// members, the notes that say what the journal proves and what it does not,
// and, for a file known only from the journal, its place in the results tree.
#pragma once

#include <memory>
#include <string_view>

#include "engine/records/journal_evidence.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/candidate_row.h"

namespace kld::store {

// Updates the row in place; never fails. Applying the same evidence twice
// appends its sentences twice: callers apply each evidence record once. The
// row's display refers to the evidence; the second form shows a copy of it.
void apply_journal_name_evidence(CandidateRow& row, const RecoveryCandidate& candidate,
                                 std::string_view base_label, bool directory,
                                 std::shared_ptr<const JournalNameEvidence> evidence);
void apply_journal_name_evidence(CandidateRow& row, const RecoveryCandidate& candidate,
                                 std::string_view base_label, bool directory,
                                 const JournalNameEvidence& evidence);

// apply_journal_name_evidence on the entry's own row, candidate, label and
// directory flag, then the evidence becomes the entry's.
void set_journal_name_evidence(CandidateEntry& entry,
                               std::shared_ptr<const JournalNameEvidence> evidence);

}  // namespace kld::store
