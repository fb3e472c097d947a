// The rows of a saved session, reopened and proven as the program's opener
// proves them (cmd_session.cpp): the recover subcommand recovers from them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/source_records/source_spec.h"
#include "engine/store/candidate_entry.h"
#include "platform/disk_topology.h"

namespace kld::inspect {

struct ProvenSessionRows {
  std::vector<kld::store::CandidateEntry> rows;
  kld::engine::SourceSpec spec;       // the saved source, proven
  std::shared_ptr<void> reservation;  // the source's disks, held while the rows are used
};

// The cache at `path` opened, loaded and its source proven (the reservation
// and the check that rebuilds every entry, or a journal session's rescan);
// the first failure's sentence, or the reason the rows are not proven.
// `source` must name the stored source.
std::expected<ProvenSessionRows, std::string> reopen_proven_session_rows(
    const std::string& path, const std::string& source,
    const kld::platform::DiskTopology& topology);

}  // namespace kld::inspect
