// The row line of the scan and session subcommands: one stored or reopened
// row {"id","path","name","size","origin","deleted","status","category",
// "volume","directory","object","journal_name","journal_path",
// "journal_reference"}.
#pragma once

#include "engine/store/candidate_entry.h"

namespace kld::inspect {

bool print_scan_row(const kld::store::CandidateEntry& entry);

}  // namespace kld::inspect
