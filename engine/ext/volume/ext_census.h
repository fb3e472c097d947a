// The owner census of one inspection: who owns the allocated blocks now,
// which current regular files that admits for reading, what could not be
// settled (the blockers) and, on request, how one deleted inode's retained
// layout stands against today's owners. The records and their canonical JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_layout.h"
#include "engine/ext/volume/ext_owner_index.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

// Two owner claims on the same blocks.
struct ExtOwnerOverlap {
  std::optional<std::uint32_t> first_inode;
  ExtOwnerRole first_role = ExtOwnerRole::FixedMetadata;
  std::optional<std::uint32_t> second_inode;
  ExtOwnerRole second_role = ExtOwnerRole::FixedMetadata;
  std::string volume_offset;
  std::string source_offset;
  std::string length;
};

enum class ExtReadAdmission : std::uint8_t { CurrentReadAdmitted, BlockedCensus, BlockedNamespace };
inline constexpr std::array<std::string_view, 3> EXT_READ_ADMISSION_TEXTS = {
    "CurrentReadAdmitted", "BlockedCensus", "BlockedNamespace"};
std::string_view ext_read_admission_text(ExtReadAdmission a);

// One current allocated regular file offered for current reads.
struct ExtCurrentObservation {
  std::uint32_t inode = 0;
  std::uint32_t generation = 0;
  ExtChecksumState inode_checksum = ExtChecksumState::NotPresent;
  std::string logical_bytes;
  std::vector<std::string> paths_display;  // sorted in byte order
  std::uint16_t links = 0;
  ExtReadAdmission status = ExtReadAdmission::BlockedCensus;
  std::string observation_id;
  std::optional<ExtInodeMapping> layout;
};

enum class ExtHistoricalAssessmentStatus : std::uint8_t {
  CurrentAllocated,
  NoRetainedInlineLayout,
  CurrentAllocationConflict,
  CensusIncomplete,
  RetainedInlineUnverified,
};
std::string_view ext_historical_assessment_text(ExtHistoricalAssessmentStatus s);

inline constexpr std::string_view EXT_HISTORICAL_ASSESSMENT_NOTE =
    "Historical inline claims only. Current allocation or owner overlap may indicate reuse; free "
    "blocks do not prove original bytes. No historical target data reads.";

struct ExtHistoricalAssessment {
  ExtInodeRecord inode;
  ExtHistoricalAssessmentStatus status = ExtHistoricalAssessmentStatus::CensusIncomplete;
  std::optional<ExtInodeMapping> layout;
  std::vector<ExtOwnerRange> overlaps;
  bool payload_read_admitted = false;  // never granted here
  std::optional<std::vector<ExtHistoricalRange>> exact_ranges;
  std::string note{EXT_HISTORICAL_ASSESSMENT_NOTE};
};

inline constexpr std::string_view EXT_OWNER_CENSUS_NOTE =
    "Staged current allocated regular-file observations in a bounded ordinary RAW image. No "
    "historical content identity, global filesystem proof, native provider registration or "
    "permission to Recover.";

struct ExtOwnerCensus {
  std::string volume_uuid_hex;
  std::vector<ExtOwnerOverlap> conflicts;
  std::vector<std::string> blockers;  // in the order they were recorded
  std::vector<ExtCurrentObservation> candidates;
  std::optional<ExtHistoricalAssessment> historical_assessment;
  std::optional<ExtOwnerIndexSummary> owner_index;  // the wide scope only
  std::uint32_t allocated_inodes_observed = 0;
  std::uint32_t allocated_blocks_observed = 0;
  std::uint32_t unclaimed_allocated_blocks = 0;
  std::uint32_t claimed_free_blocks = 0;
  std::uint32_t allocation_unknown_groups = 0;
  std::uint32_t historical_name_claims = 0;
  bool census_complete = false;
  bool namespace_complete = false;
  bool payload_read_admitted = false;
  ExtFlavor flavor = ExtFlavor::Ext2;
  std::string note{EXT_OWNER_CENSUS_NOTE};
};

// Canonical JSON, one encoder per record for every sink (replies carry the
// bytes that are hashed).
void write_json(JsonOut& o, const ExtOwnerOverlap& v);
void write_json(JsonOut& o, const ExtCurrentObservation& v);
void write_json(JsonOut& o, const ExtOwnerRange& v);
void write_json(JsonOut& o, const ExtHistoricalAssessment& v);
void write_json(JsonOut& o, const ExtOwnerCensus& v);

}  // namespace kld::engine::ext
