// Re-identification of a carved object: its header is read again at its
// offset and its signature's validator run again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zephrin/carve/carver.h"

namespace zephrin::carve {

// Whether a signature id also stands for a requested refinement of it
// (docx for zip, mov for mp4, ...).
bool signature_stands_for(std::string_view signature_id, std::string_view requested);

// A freshly built candidate for the object at the offset, of the requested
// type id when one is given, or the Message error "no {type} signature
// matches at offset {}" ("carving" when none was requested).
CarveResult<RecoveryCandidate> reidentify_carved_object(const Carver& carver, std::uint64_t offset,
                                                        std::optional<std::string_view> requested);

}  // namespace zephrin::carve
