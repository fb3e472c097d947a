// One logical Ogg bitstream carrying Vorbis or Opus audio.
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// The Ogg page CRC: polynomial 0x04C11DB7, most significant bit first,
// initial value 0, no final XOR.
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes);

// Pages from the beginning of stream to its end: header, CRC, sequence,
// serial, continuation, granule order and the codec header packets.
StructuredResult<StructuredOutcome> validate_ogg(StructuredReader& reader);

}  // namespace zephrin::health
