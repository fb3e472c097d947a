// The two proofs a historical inode version needs before anything relies on
// it, both taken from its own transaction alone: whether that transaction
// also logged the superblock and the inode's group descriptor and whether
// they agree with today's verified geometry, and the inode's slot located
// again from today's geometry and read again from the transaction's copy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

enum class GeometryObservation : std::uint8_t { NotObserved, MatchesCurrent, ConflictsOrInvalid };
std::string_view geometry_observation_text(GeometryObservation g);

struct GeometryPair {
  GeometryObservation superblock = GeometryObservation::NotObserved;
  GeometryObservation group_descriptor = GeometryObservation::NotObserved;
};

// The superblock and group-descriptor copies of `t` against the current
// geometry; a missing, unparsable or differing copy is an observation.
GeometryPair check_historical_geometry(const ExtSuperblock& sb,
                                       std::span<const ExtGroupDescriptor> descriptors,
                                       const JournalRing& ring, const ExtJournalTransaction& t,
                                       std::uint32_t inode);

// The slot of version `v` taken again from the copy of `t` (the transaction
// of v's sequence), checked to be the slot v describes. Refusals are
// "Invalid EXT historical metadata: ..." texts.
ExtResult<std::vector<std::uint8_t>> locate_historical_inode_slot(
    const ExtSuperblock& sb, std::span<const ExtGroupDescriptor> descriptors,
    const JournalRing& ring, const ExtJournalTransaction& t, const ExtInodeVersion& v);

// The texts of the historical refusals begin so; anything else is a hard error.
inline constexpr std::string_view HISTORICAL_REFUSAL_PREFIX = "Invalid EXT historical metadata:";
bool is_historical_refusal(const ExtError& e);

}  // namespace kld::engine::ext
