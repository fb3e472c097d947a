// Photoshop document (PSD, version 1) and large document (PSB, version 2).
#pragma once

#include "zephrin/health/validate/structured.h"

namespace zephrin::health {

// Walks the five sections and the composite image; layer records and pixel
// values are not interpreted.
StructuredResult<StructuredOutcome> validate_psd(StructuredReader& reader);

}  // namespace zephrin::health
