/*
 * Joins an image file and its map into one read source that hands out rescued bytes only. Opening
 * locks the map, compares the image's length with the map's, and then moves both files into the
 * object, which keeps them open for its whole life. Reads pass through mapped_acquisition_read,
 * which asks the map before it touches the image. The remaining functions find the object behind a
 * SourceSpec and offer its map to the content gates.
 */
#include "engine/output/mapped_source.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/checked.h"
#include "engine/output/acquisition_map_reader.h"
#include "engine/sources/session_verify.h"

namespace kld::engine {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

// LOCK_NB makes a held exclusive lock fail at once with EWOULDBLOCK instead of waiting for its
// owner; only a call interrupted by a signal is tried again.
std::expected<void, std::string> lock_acquisition_map_shared(const kld::platform::ReadOnlyFile& map,
                                                             std::string_view map_name) {
  while (::flock(map.fd(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected("Cannot open acquisition " + std::string(map_name) + ": " +
                           std::strerror(errno));
  }
  return {};
}

// The id is new for each opening, so two openings of one image differ in id and description.
// map_file_ is kept for its lock: closing it would let a writer change the map under a running
// scan.
MappedAcquisitionImage::MappedAcquisitionImage(
    std::string image_path, std::shared_ptr<zephrin::block::RawSource> image,
    kld::platform::ReadOnlyFile map_file, AcquisitionMap map,
    zephrin::block::BlockGeometry geometry, std::vector<kld::platform::HeldDirectory> directories,
    DiskSet disks)
    : MappedAcquisitionSource(std::move(image_path), std::move(directories), std::move(disks)),
      id_(kld::base::uuid_v4()),
      image_(std::move(image)),
      map_file_(std::move(map_file)),
      map_(std::move(map)),
      geometry_(geometry) {}

std::expected<std::shared_ptr<const MappedAcquisitionImage>, std::string>
MappedAcquisitionImage::open(std::string image_path, kld::platform::ReadOnlyFile image,
                             kld::platform::ReadOnlyFile map_file, AcquisitionMap map,
                             std::vector<kld::platform::HeldDirectory> directories, DiskSet disks) {
  // Used in the lock's error text only: "/a/disk.img" gives "disk.img.kldmap", and a path without
  // a slash is taken whole.
  const auto slash = image_path.rfind('/');
  const std::string map_name =
      (slash == std::string::npos ? image_path : image_path.substr(slash + 1)) + ".kldmap";
  if (auto locked = lock_acquisition_map_shared(map_file, map_name); !locked)
    return std::unexpected(locked.error());
  // The image must still be as long as the map says (reads rely on it).
  const auto length = image.length();
  if (!length) return std::unexpected(length.error().text);
  if (*length != map.header.length) return std::unexpected(std::string(IMAGE_SIZE_CHANGED_TEXT));
  zephrin::block::BlockGeometry geometry;
  geometry.logical_sector_size = map.header.logical;
  geometry.physical_sector_size = map.header.physical;
  geometry.alignment = map.header.alignment.value_or(0);
  // Built before the moves below, because it still needs image_path and the map's header.
  auto raw =
      zephrin::block::new_raw_source(std::move(image), image_path, map.header.length, geometry);
  // Plain new, since std::make_shared cannot reach the private constructor.
  return std::shared_ptr<const MappedAcquisitionImage>(new MappedAcquisitionImage(
      std::move(image_path), std::move(raw), std::move(map_file), std::move(map), geometry,
      std::move(directories), std::move(disks)));
}

std::string MappedAcquisitionImage::description() const { return "source " + id_.to_string(); }

BlockResult<std::uint64_t> MappedAcquisitionImage::read_at(std::uint64_t offset,
                                                           std::span<std::uint8_t> buf) const {
  return mapped_acquisition_read(*this, offset, buf);
}

bool MappedAcquisitionImage::range_copied(std::uint64_t offset, std::uint64_t length) const {
  return map_range_rescued(map_, offset, length);
}

// The cast yields null for an empty pointer as well as for another kind of mapped source. The
// result is borrowed and lives only as long as some shared_ptr to the image does.
const MappedAcquisitionImage* managed_image_of(const SourceSpec& spec) {
  return dynamic_cast<const MappedAcquisitionImage*>(spec.mapped_acquisition.get());
}

const kld::store::AcquisitionMapView* acquisition_map_view(const SourceSpec& spec) {
  return managed_image_of(spec);
}

kld::store::SourceGate session_source_gate(const kld::platform::DiskTopology& topology) {
  kld::store::SourceGate gate;
  gate.verify_session_source = session_source_check(topology);
  gate.acquisition_map = acquisition_map_view;
  return gate;
}

BlockResult<std::uint64_t> mapped_acquisition_read(const MappedAcquisitionImage& source,
                                                   std::uint64_t offset,
                                                   std::span<std::uint8_t> buf) {
  const std::uint64_t n = buf.size();
  if (n > zephrin::block::MAX_READ_BYTES)
    return std::unexpected(BlockError::request_too_large(n, zephrin::block::MAX_READ_BYTES));
  // The checked sum catches an offset near 2^64 that would wrap round to a small, seemingly valid
  // end.
  const auto end = kld::base::checked_add(offset, n);
  if (!end || *end > source.len())
    return std::unexpected(BlockError::out_of_bounds(offset, n, source.len()));
  // Comes after the bounds and before the map: an empty read at len() succeeds, one at len() + 1
  // is refused, and one inside untried bytes succeeds.
  if (n == 0) return 0;
  // All or nothing: one byte that is not rescued refuses the whole read before buf is touched, so
  // no short read is returned for the rescued part.
  if (!map_range_rescued(source.map_, offset, n))
    return std::unexpected(missing_acquisition_range());
  return source.image_->read_at(offset, buf);
}

}  // namespace kld::engine
