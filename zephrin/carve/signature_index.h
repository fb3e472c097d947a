// The signatures of a run grouped by the first byte of their offset-0
// pattern, the match rule, and selection of signatures by id.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrin/carve/carve_error.h"
#include "zephrin/carve/signature.h"

namespace zephrin::carve {

// Immutable once built; shared read-only by the carver, its workers and runs.
struct SignatureIndex {
  // A signature's position here is its signature index, used in hits.
  std::vector<CarveSignature> signatures;
  // Slot b: ascending indexes of the signatures whose first offset-0
  // pattern starts with byte b.
  std::array<std::vector<std::uint32_t>, 256> first_byte;
  // Ascending indexes of the signatures with no (non-empty) offset-0 pattern.
  std::vector<std::uint32_t> anchorless;
  // The largest pattern end over all signatures; 0 for an empty index.
  std::uint64_t longest_pattern_end = 0;
};

using SharedSignatureIndex = std::shared_ptr<const SignatureIndex>;

SignatureIndex build_signature_index(std::vector<CarveSignature> signatures);

// The index over the requested signatures in table order, or
// InvalidSignature "unknown signature {id}; known: {ids joined by ", "}" for
// the first requested id that names none (a long id cut short with "…").
// An empty request selects nothing.
CarveResult<SignatureIndex> select_signatures(std::vector<CarveSignature> signatures,
                                              std::span<const std::string> requested);

std::vector<std::string> signature_ids(const std::vector<CarveSignature>& signatures);

std::vector<CarveSignature> retain_signatures_by_id(std::vector<CarveSignature> signatures,
                                                    std::span<const std::string> ids);

// The match rule: at least one pattern, and every pattern lies inside
// `at` (the bytes from the tested position) and equals its bytes there.
bool signature_matches(const CarveSignature& signature, std::span<const std::uint8_t> at);

// Walks the first-byte slot of the header's first byte, then the anchorless
// list, yielding each signature that matches at the start of the header.
struct MatchCursor {
  std::uint8_t list = 0;  // 0 slot, 1 anchorless, 2 exhausted
  std::size_t next = 0;
};
std::optional<std::uint32_t> next_matching_signature(MatchCursor& cursor,
                                                     const SignatureIndex& index,
                                                     std::span<const std::uint8_t> header);

// Every matching signature at the start of the header, in candidate order.
std::vector<std::uint32_t> matching_signatures(const SignatureIndex& index,
                                               std::span<const std::uint8_t> header);

}  // namespace zephrin::carve
