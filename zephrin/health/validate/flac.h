// Native FLAC streams whose STREAMINFO declares the total sample count.
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// The frame checksums: CRC-8 (polynomial 0x07) and CRC-16 (polynomial
// 0x8005), most significant bit first, initial value 0, no final XOR.
std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes);
std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes);

// Walks every frame up to the declared sample count: header and CRC-8,
// subframe and residual grammar, padding and CRC-16.
StructuredResult<StructuredOutcome> validate_flac(StructuredReader& reader);

}  // namespace zephrin::health
