// The stored rows the photo, preview and thumbnail subcommands read: the
// candidates of the FAT volume in a RAW image, as a finished scan's result
// store holds them, over a lane-aware reader of one run control.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"

namespace kld::inspect {

struct FatRows {
  engine::ScanControlPtr control;
  std::vector<kld::store::CandidateEntry> entries;
};

std::expected<FatRows, std::string> fat_rows(const std::string& source);

// The row whose object id (as ls prints it, "fat:1049824") is `id`, or null.
const kld::store::CandidateEntry* find_row(const FatRows& rows, const std::string& id);

}  // namespace kld::inspect
