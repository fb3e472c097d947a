// The refusal of a managed acquisition image where a plain RAW image is
// expected: such an image is only ever read through its verified bad-range
// map, never as plain bytes (its unread ranges hold no data).
#pragma once

#include <string>

#include "engine/sources/backing_error.h"

namespace kld::engine {

// "Managed acquisition image requires its verified bad-range map" when the
// file name ends in ".kld.img" (ASCII letters in any case), when a file named
// like the path with ".kldmap" appended exists (a final link counts as a
// file), or when that cannot be told.
BackingResult<void> require_acquisition_map(const std::string& path);

}  // namespace kld::engine
