// Two candidates of one source side by side: digests of their reconstructed
// streams (whole when both are small, equal in length and trusted, else the
// first 64 KiB) and how their physical claims relate inside the volume.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "engine/inspect/inspection_records.h"
#include "engine/inspect/physical_claim.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::engine {

inline constexpr std::uint64_t FULL_COMPARE_LIMIT = 41'943'040;
inline constexpr std::uint64_t HEADER_DIGEST_BYTES = 65'536;
inline constexpr std::size_t COMPARE_CHUNK = 1'048'576;

std::expected<CandidateComparison, std::string> compare_reconstructed_streams(
    const kld::store::CandidateEntry& first, const kld::store::CandidateEntry& second,
    const kld::store::SourceGate& gate);

struct ClaimSide {
  const kld::store::CandidateEntry& entry;
  const zephrin::fs::RecoveryCandidate& refreshed;
  const std::vector<Extent>& extents;
};
ExtentRelation relate_physical_claims(const ClaimSide& first, const ClaimSide& second);

ExtentRelation unavailable_relation(std::string provenance);

// (header digest, full digest when asked for), lowercase hexadecimal.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string>
hash_reconstructed_stream(zephrin::fs::ByteStream& stream, bool full);

bool candidates_comparable(const kld::store::CandidateEntry& entry,
                           const zephrin::fs::RecoveryCandidate& refreshed);

}  // namespace kld::engine
