#pragma once
// The private copy of a stored row that foreground and recovery work runs on
// without the application lock.

#include "engine/store/candidate_entry.h"

namespace kld::app {

// Every text, list and optional record is copied; the candidate source, the
// SourceSpec, the journal evidence and the row's immutable photo
// and journal values are shared. A later change of the stored row does not
// reach the copy.
inline kld::store::CandidateEntry clone_candidate_entry(const kld::store::CandidateEntry& entry) {
  return entry;
}

}  // namespace kld::app
