// The per-format carve validators (kinds 0 to 11), one file each in this
// folder. Each reads only through the region reader and is listed in the
// registry table of registry.cpp.
#pragma once

#include <cstdint>

#include "zephrin/carve/validator.h"

namespace zephrin::carve {

// The result has three forms: an error when the walk could not go on, an empty optional when the
// bytes are not this format, or an outcome. The offset is where the candidate starts in the
// reader, and the outcome's length counts from there.
ValidatorResult validate_jpeg(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size);
ValidatorResult validate_png(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);
// A trailer with at least one image gives Valid, a trailer without images MostlyValid.
ValidatorResult validate_gif(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);
// Takes the length from the header instead of searching for an end, so overwritten pixel data goes
// unnoticed. A declared size beyond the region or max_size is cut to what is readable and reported
// as damaged.
ValidatorResult validate_bmp(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);
ValidatorResult validate_pdf(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);
ValidatorResult validate_zip(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);
ValidatorResult validate_sqlite(CarveRegionReader& reader, std::uint64_t offset,
                                std::uint64_t max_size);
ValidatorResult validate_riff(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size);
ValidatorResult validate_iso_media(CarveRegionReader& reader, std::uint64_t offset,
                                   std::uint64_t max_size);
ValidatorResult validate_7z(CarveRegionReader& reader, std::uint64_t offset,
                            std::uint64_t max_size);
ValidatorResult validate_tiff(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size);
ValidatorResult validate_rar(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size);

}  // namespace zephrin::carve
