// Recovery candidates of deleted exFAT entry sets: the full candidate (layout,
// allocation, content and health) and the metadata-only one.
#pragma once

#include "zephrin/exfat/walk.h"
#include "zephrin/fs/candidate.h"

namespace zephrin::exfat {

class ExFatCandidateSource;

inline constexpr std::uint64_t CONTENT_VALIDATION_LIMIT = 268'435'456;
inline constexpr std::uint64_t ZERO_SAMPLE_BLOCKS = 64;

// Never fails: layout and content problems become diagnostics and evidence.
// The caller picks deleted non-directory entries.
zephrin::fs::RecoveryCandidate exfat_deleted_candidate(const ExFatCandidateSource& source,
                                                       const ExFatWalkEntry& entry);

// Reads nothing from the source.
zephrin::fs::RecoveryCandidate exfat_metadata_candidate(const ExFatCandidateSource& source,
                                                        const ExFatWalkEntry& entry);

}  // namespace zephrin::exfat
