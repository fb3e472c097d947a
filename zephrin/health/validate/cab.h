// One self-contained Microsoft cabinet (version 1.3, no spanning set).
#pragma once

#include <cstdint>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// The CFDATA checksum with seed 0: XOR of the little-endian 32-bit words,
// then the 1 to 3 remaining bytes taken most significant first.
std::uint32_t cab_checksum(std::span<const std::uint8_t> bytes);

StructuredResult<StructuredOutcome> validate_cab(StructuredReader& reader);

}  // namespace zephrin::health
