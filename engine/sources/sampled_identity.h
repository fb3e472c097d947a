// A source recognised again by samples when its fingerprint cannot be taken
// (a failing disk often cannot be read at its end): the size, the sector
// size and two or three digests of aligned, equally long pieces, the first
// being the boot region. Unreadable pieces are skipped when the identity is
// taken; every stored piece must read back and match when it is checked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/source_records/source_identity.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr std::uint32_t MAX_SAMPLE_BYTES = 1'048'576;
inline constexpr std::uint64_t SAMPLE_SPAN = 65'536;
inline constexpr std::uint64_t SAMPLE_SECOND_OFFSET = 1'048'576;

// At most three reads of at most 64 KiB each; no buffer outlives its digest.
std::expected<SampledIdentity, std::string> capture_sampled_identity(
    const zephrin::block::BlockSource& source);

// The stored layout is checked before each piece is read; no piece is
// skipped.
std::expected<void, std::string> verify_sampled_identity(const SampledIdentity& identity,
                                                         const zephrin::block::BlockSource& source);

}  // namespace kld::engine
