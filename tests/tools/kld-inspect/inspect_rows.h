// The stored rows the inspect and compare subcommands work on: the deleted
// files of the first file system that takes a RAW image (or the rescued
// bytes of a managed acquisition image), as a finished scan's result store
// holds them, over a lane-aware reader that logs failed requests. `bad`
// ranges of the source fail with EIO (fault injection for the tests).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::inspect {

struct InspectRows {
  engine::ScanControlPtr control;
  std::vector<kld::store::CandidateEntry> entries;
  kld::store::SourceGate gate;
};

std::expected<InspectRows, std::string> inspect_rows(
    const std::string& source, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bad);

// The row whose object id (as ls prints it) is `id`, or null.
const kld::store::CandidateEntry* find_inspect_row(const InspectRows& rows, const std::string& id);

// The SourceSpec of a managed acquisition image opened through its verified
// map, carrying the map's record (the disks of the image's folder as its
// volume's).
std::expected<kld::engine::SourceSpec, std::string> managed_image_spec(const std::string& path);

// "--bad OFFSET:LENGTH" parsed; false on a malformed value.
bool parse_bad_range(const std::string& text,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& out);

}  // namespace kld::inspect
