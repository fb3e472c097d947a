// The refusal of outputs that would overwrite what a source is read from: the
// source image, a managed acquisition image or its map, a virtual
// partition's parent, or an image's backing files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/source_records/source_spec.h"

namespace kld::engine {

inline constexpr std::string_view REFUSE_RAW_SOURCE = "Refusing to replace the RAW source image";
inline constexpr std::string_view REFUSE_ACQUISITION_OUTPUT =
    "Refusing to replace the acquisition image or its map";
inline constexpr std::string_view REFUSE_VIRTUAL_BACKING =
    "Output aliases virtual partition backing";

// Refuses an output path that is, or names the same file as, anything the
// source is read from: an image's backing file or Split RAW segment, the RAW
// parent of a virtual partition, a plain RAW image ("Refusing to replace the
// RAW source image"), or a managed acquisition's image or map ("Refusing to
// replace the acquisition image or its map"). An output that does not exist
// yet aliases only by its path. Devices and volumes are kept apart from
// outputs by the destination disk checks.
std::expected<void, std::string> check_output_aliasing(const SourceSpec& spec,
                                                       const std::string& output);

}  // namespace kld::engine
