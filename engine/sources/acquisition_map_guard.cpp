/*
 * Judges an image by its name and by what lies beside it, without opening the image itself.
 */
#include "engine/sources/acquisition_map_guard.h"

#include <cerrno>

#include "base/ascii.h"
#include "engine/source_records/canonical_path.h"
#include "platform/file_status.h"

namespace kld::engine {

BackingResult<void> require_acquisition_map(const std::string& path) {
  const BackingError managed(BackingError::Kind::ManagedImage);
  if (kld::base::ends_with_ignoring_ascii_case(path_file_name(path), ".kld.img"))
    return std::unexpected(managed);
  auto map = kld::platform::status_of_path(path + ".kldmap", false);
  if (map) return std::unexpected(managed);
  // Only proof of absence passes; a denied lookup, say, leaves the map's existence open and
  // refuses.
  if (map.error().code != ENOENT && map.error().code != ENOTDIR) return std::unexpected(managed);
  return {};
}

}  // namespace kld::engine
