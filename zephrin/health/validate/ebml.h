// Matroska and WebM files: EBML framing, master CRCs, the track table, and
// every block header and lace layout.
#pragma once

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

StructuredResult<StructuredOutcome> validate_ebml(StructuredReader& reader);

}  // namespace zephrin::health
