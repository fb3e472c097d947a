// The row line of the scan and session subcommands: one stored or reopened
// row {"id","path","name","size","origin","deleted","status","category",
// "volume","directory","object","journal_name","journal_path",
// "journal_reference"}, with "detail" last when asked (the session
// subcommand: the row's detail says how far its source was proven).
#pragma once

#include "engine/store/candidate_entry.h"

namespace kld::inspect {

bool print_scan_row(const kld::store::CandidateEntry& entry, bool with_detail = false);

}  // namespace kld::inspect
