// An accepted carved object as a recovery candidate: its type, offset and
// length, its validator's checks merged with the content assessment, the
// allocation state of its clusters and its health verdict.
#pragma once

#include <cstdint>
#include <optional>

#include "zephrin/carve/carver.h"
#include "zephrin/carve/chunk_reader.h"
#include "zephrin/carve/validator.h"

namespace zephrin::carve {

using zephrin::fs::ValidationResult;

// Never fails: read and file-system problems become diagnostics or empty
// evidence. `unreadable` is the run's list so far.
RecoveryCandidate build_carved_candidate(const Carver& carver, std::uint64_t offset,
                                         const CarveSignature& signature,
                                         const CarveOutcome& outcome,
                                         const UnreadableList& unreadable);

// The validator's checks followed by the assessment's, with the worse status
// (valid < mostly_valid < unknown < damaged < invalid; ties keep the
// assessment's).
ValidationResult merge_validation(const CarveOutcome& outcome,
                                  const std::optional<ValidationResult>& assessed);

}  // namespace zephrin::carve
