// A decodable JPEG where a candidate's bytes are not a clean image file: a
// JPEG that lost its end or its start marker, one embedded in other data, or
// the preview a TIFF-based RAW file points at. Every result is derived data
// and its note says so.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/preview/tiff_jpeg_refs.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::engine {

inline constexpr std::uint64_t SALVAGE_MAX_BYTES = 67'108'864;
inline constexpr const char* SALVAGE_TOO_LARGE = "Image exceeds 64 MiB salvage limit";
inline constexpr const char* SALVAGE_SHORT_READ = "Short read during image salvage";
inline constexpr const char* SALVAGE_NOTHING =
    "No decodable JPEG could be reconstructed from these bytes. Missing image data cannot be "
    "recreated from metadata alone.";

// The end marker appended, the start marker prepended, then a scan for an
// embedded JPEG after offset 0 (12 attempts); nothing when none decodes.
std::optional<SalvagedImage> reconstruct_jpeg_bytes(std::span<const std::uint8_t> bytes);

// find_tiff_jpeg, and when that finds nothing reconstruct_jpeg_bytes.
std::optional<SalvagedImage> tiff_jpeg_or_repair(std::span<const std::uint8_t> bytes);

// The candidate's whole content (at most 64 MiB) through the recovery gate,
// then tiff_jpeg_or_repair; the error is the text the user sees.
std::expected<SalvagedImage, std::string> salvage_jpeg_bytes(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate);

}  // namespace kld::engine
