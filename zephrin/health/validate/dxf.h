// ASCII drawing interchange files: group pairs, ordered sections, a known
// $ACADVER, record nesting, entities and the closing EOF.
#pragma once

#include <cstdint>
#include <string_view>

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// Checks a value line against the type its group code implies.
StructuredResult<void> check_group_value(std::uint16_t code, std::string_view value);

StructuredResult<StructuredOutcome> validate_dxf(StructuredReader& reader);

}  // namespace zephrin::health
