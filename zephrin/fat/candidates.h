// Recovery candidates of deleted FAT entries: the full builder (cluster
// plan, allocation, content assessment, diagnostics, health) and the quick
// metadata-only one.
#pragma once

#include "base/uuid.h"
#include "zephrin/fat/volume.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/health/verdict.h"

namespace zephrin::fat {

using zephrin::fs::RecoveryCandidate;

// What the candidate source passes to every candidate it builds.
struct FatCandidateSettings {
  kld::base::Uuid source_id;
  zephrin::health::HealthPolicy policy;
  zephrin::fs::StorageEvidence storage;
  bool validate_content = true;
};

// Content assessment limits of the full builder.
inline constexpr std::uint64_t CANDIDATE_VALIDATION_LIMIT = 268'435'456;
inline constexpr std::uint64_t CANDIDATE_ZERO_BLOCKS = 64;

inline constexpr const char* METADATA_ONLY_REASON =
    "Metadata only; allocation and content validation deferred";

// Never fails: every problem becomes a diagnostic and weaker evidence.
RecoveryCandidate fat_deleted_candidate(const FatVolume& volume,
                                        const FatCandidateSettings& settings,
                                        const FatWalkEntry& walked);

// Reads nothing from the source.
RecoveryCandidate fat_metadata_candidate(const FatVolume& volume,
                                         const FatCandidateSettings& settings,
                                         const FatWalkEntry& walked);

}  // namespace zephrin::fat
