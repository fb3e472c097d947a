// A run of 188-byte MPEG transport packets carrying exactly one program.
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final XOR. A section followed by its own CRC_32 gives 0.
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes);

StructuredResult<StructuredOutcome> validate_mpeg_ts(StructuredReader& reader);

}  // namespace zephrin::health
