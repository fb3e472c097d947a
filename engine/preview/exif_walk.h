// The EXIF tag walk: the fixed set of photo tags read from the first image
// file directory and the Exif directories it links to, every value checked
// and turned into the stored texts and numbers. The same limits hold for a
// buffer, an APP1 block and a content stream.
#pragma once

#include <cstdint>

#include "engine/preview/tiff_walk.h"
#include "engine/records/photo_metadata.h"

namespace kld::engine {

inline constexpr const char* PHOTO_FOUND = "found";
inline constexpr const char* PHOTO_NOT_FOUND = "not found within limits";
inline constexpr const char* PHOTO_UNSUPPORTED = "unsupported container";

inline constexpr const char* JPEG_EXIF_SOURCE = "JPEG EXIF";
inline constexpr const char* EMBEDDED_JPEG_EXIF_SOURCE = "Embedded JPEG EXIF";
inline constexpr const char* TIFF_EXIF_SOURCE = "TIFF/RAW EXIF";
inline constexpr const char* PHOTO_METADATA_SOURCE = "Photo metadata";

// The walk's limits: 8 directories, 1 to 2,048 entries, values of at most
// 512 bytes, 64 out-of-line values, nothing below offset 8.
inline constexpr std::size_t EXIF_MAX_DIRECTORIES = 8;
inline constexpr std::uint32_t EXIF_MAX_ENTRIES = 2048;
inline constexpr std::uint64_t EXIF_MAX_VALUE_BYTES = 512;
inline constexpr std::uint32_t EXIF_MAX_OUT_OF_LINE = 64;
inline constexpr std::uint64_t EXIF_MIN_OFFSET = 8;

// A record of that source and status with every other field absent.
PhotoMetadata new_photo_metadata(std::string_view source, std::string_view status);
// At least one of the twelve data fields (date taken to shutter, without the
// offset) is present.
bool photo_has_data(const PhotoMetadata& record);

// Walks the TIFF structure in `bytes` into `record` (its source and status
// already set): a header that is not TIFF finds nothing. At the end the
// offset goes without a date taken, and a record with data is "found" with
// its date source set beside a date taken.
void walk_exif_tags(TiffBytes& bytes, PhotoMetadata& record);

}  // namespace kld::engine
