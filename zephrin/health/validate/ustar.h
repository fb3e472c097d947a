// POSIX USTAR archives walked header by header to their two end blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

StructuredResult<StructuredOutcome> validate_ustar(StructuredReader& reader);

// A USTAR numeric field: leading spaces, octal digits, then only spaces or
// zero bytes. Nothing when the field breaks that rule.
std::optional<std::uint64_t> parse_ustar_octal(std::span<const std::uint8_t> field);

}  // namespace zephrin::health
