// The photo metadata of one stored candidate: the container's own EXIF, and
// for a camera RAW file without a date taken, the date of up to three JPEG
// previews inside it.
#pragma once

#include <expected>
#include <string>

#include "engine/records/photo_metadata.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::engine {

inline constexpr const char* PHOTO_UNAVAILABLE = "Photo metadata unavailable for this candidate";
inline constexpr std::uint64_t PHOTO_PREVIEW_REFERENCE_LIMIT = 33'554'432;
inline constexpr std::size_t PHOTO_PREVIEW_TRIES = 3;

std::expected<PhotoMetadata, std::string> read_candidate_photo_metadata(
    const kld::store::CandidateEntry& entry, const kld::store::SourceGate& gate);

}  // namespace kld::engine
