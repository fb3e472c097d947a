// Small tests the session cache applies to entries, sampled identities and
// partition listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/cache/cached_entry.h"
#include "engine/source_records/source_identity.h"
#include "zephrin/volume/partition.h"

namespace kld::engine {

// True when every entry lies on an NTFS volume at byte 0 labelled "Volume"
// and carries no journal-name evidence or one whose scope has a generation.
// Stops at the first entry that does not qualify; an empty list qualifies.
bool entries_fit_usn_schema(std::span<const Entry> entries);
// The same test of one row.
bool entry_fits_usn_schema(std::string_view label, std::uint64_t base,
                           const zephrin::fs::RecoveryCandidate& candidate,
                           const JournalNameEvidence* journal_name);

// Same length and, position by position, equal offset, length and digest.
bool sample_lists_equal(const std::vector<Sample>& a, const std::vector<Sample>& b);

// The next entry of a listing to open as a volume, from `position` on (which
// then stands after it): GPT entries always, MBR entries unless they are
// extended containers (0x05, 0x0F, 0x85) or the GPT protective entry (0xEE).
const zephrin::volume::PartitionEntry* next_primary_partition(
    std::span<const zephrin::volume::PartitionEntry> listing, std::size_t& position);

}  // namespace kld::engine
