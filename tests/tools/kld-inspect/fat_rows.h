// The stored rows the photo, preview and thumbnail subcommands read: the
// candidates of the FAT volume in a RAW image, as a finished scan's result
// store holds them, over a lane-aware reader of one run control.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"

namespace kld::inspect {

struct FatRows {
  engine::ScanControlPtr control;
  std::vector<kld::store::CandidateEntry> entries;
};

// With `only` (an object id as ls prints it) just that row, looked up by the
// provider's own single-candidate path: a one-row command needs neither the
// walk's other rows nor their cluster plans and content checks. An id that
// names no deleted file leaves the list empty.
std::expected<FatRows, std::string> fat_rows(const std::string& source,
                                             const std::optional<std::string>& only = {});

// The row whose object id (as ls prints it, "fat:1049824") is `id`, or null.
const kld::store::CandidateEntry* find_row(const FatRows& rows, const std::string& id);

}  // namespace kld::inspect
