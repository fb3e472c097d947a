// One GZIP member, decompressed and checked against its CRC-32 and length.
#pragma once

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

StructuredResult<StructuredOutcome> validate_gzip(StructuredReader& reader);

}  // namespace zephrin::health
