// The category of a file by its extension, and the camera RAW extensions.
#pragma once

#include <string_view>

namespace kld::store {

// "Photos", "Videos", "Audio", "Documents", "Archives" or "Others". The
// extension is the text after the last "."; a name without one is taken
// whole (a file named "zip" is an archive); ASCII letters are lower-cased.
std::string_view candidate_category(std::string_view name);

// One of the eleven camera RAW container extensions (nef, nrw, arw, cr2,
// cr3, dng, raf, orf, rw2, pef, srw); the extension must already be
// lower-case.
bool is_raw_container_extension(std::string_view lowered_extension);

// A camera RAW file name: after dropping a trailing ".partial", its
// extension (A-Z lower-cased) is one of the eleven above.
bool is_raw_extension(std::string_view name);

}  // namespace kld::store
