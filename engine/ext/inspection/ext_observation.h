// The read-only observation set of one volume for one requested scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_census.h"
#include "engine/ext/volume/ext_directory_walk.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// The scope selector (the argument's meaning depends on it).
enum class ExtObservationScope : std::uint32_t {
  Superblock = 0,            // view and superblock summary only
  Group = 1,                 // one block group (argument: group number)
  Inode = 2,                 // one inode (argument: inode number)
  InodeMapping = 3,          // one inode and its mapping (argument: inode number)
  Directories = 4,           // the live directory walk
  Journal = 5,               // the internal journal at depth 5 (argument: passed on)
  JournalRing = 6,           // ... at depth 6: the ring and its transactions
  JournalVersions = 7,       // ... at depth 7: and the historical versions
  JournalFileInline = 8,     // the journal's historical mapping of one inode (argument)
  JournalFileExternal = 9,   // ... with mapping nodes and content observations
  NarrowCensus = 10,         // the owner census over the narrow scope
  NarrowCensusHistory = 11,  // ... and the history of one inode (argument)
  WideCensus = 12,           // the owner census over the wide scope
  WideCensusHistory = 13,    // ... and the history of one inode (argument)
};

inline constexpr std::string_view EXT_OBSERVATION_NOTE =
    "Read-only metadata observations; not original file identity or recovery permission.";

struct ExtObservationSet {
  std::string view_base;
  std::string view_length;
  ExtSuperblock superblock;
  std::uint32_t validated_groups = 0;  // the group count once the group walk ran
  std::optional<ExtGroupObservation> group;
  std::optional<ExtInodeRecord> inode;
  std::optional<ExtInodeMapping> mapping;
  std::optional<ExtDirectoryTraversal> directory;
  std::optional<ExtJournalInspection> journal;
  std::optional<ExtOwnerCensus> owner_census;
  std::string note{EXT_OBSERVATION_NOTE};
};

ExtResult<ExtObservationSet> build_ext_observations(const zephrin::block::BlockSource& volume,
                                                    std::uint64_t view_base, std::uint32_t scope,
                                                    std::uint32_t argument, const StopCheck& stop);

}  // namespace kld::engine::ext
