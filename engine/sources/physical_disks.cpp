/*
 * Finds the disks under a source by asking image_backing_disks first and, when that has no answer,
 * the disk topology about a path. physical_disk_identity looks up an image's parent folder or the
 * device node itself through disks_at; source_physical_disks adds thread registration and cancel
 * checks.
 */
#include "engine/sources/physical_disks.h"

#include <fcntl.h>

#include "engine/paths/path_join.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/image_source_checks.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using kld::platform::FileKind;

std::expected<DiskSet, std::string> disks_at(const std::string& path, int flags, bool device,
                                             const kld::platform::DiskTopology& topology) {
  // O_PATH names the object without opening it for I/O, so no read permission on a device is
  // needed.
  const kld::platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
  if (!fd) return std::unexpected(std::string(UNKNOWN_DISK_IDENTITY));
  if (device) {
    // Checked on the descriptor, so the node tested is the one handed to the topology.
    auto st = kld::platform::status_of_fd(fd.get());
    if (!st || st->kind != FileKind::BlockDevice)
      return std::unexpected(std::string(UNKNOWN_DISK_IDENTITY));
  }
  auto disks = topology.disks_of(fd.get(), path);
  if (!disks) return std::unexpected(disks.error().message());
  // Empty for a folder in memory: the source lies on no disk.
  return disks->disks();
}

}  // namespace

std::expected<DiskSet, std::string> physical_disk_identity(
    const SourceSpec& s, const kld::platform::DiskTopology& topology) {
  auto image = image_backing_disks(s, /*split_first=*/false, nullptr, topology);
  if (!image) return std::unexpected(image.error());
  // An error above is final; only an empty answer falls through to the path lookups.
  if (*image) return std::move(**image);
  if (s.image) return disks_at(parent_folder(s.path), O_DIRECTORY, false, topology);
  return disks_at(s.path, 0, true, topology);
}

std::expected<DiskSet, std::string> source_physical_disks(
    const SourceSpec& s, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  // `control` must not be null, as it is dereferenced below.
  const IoThreadRegistration registration = register_io_thread(control);
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // Split RAW is asked before VHD here, unlike the dispatch.
  auto image = image_backing_disks(s, /*split_first=*/true, control.get(), topology);
  if (!image) return std::unexpected(image.error());
  auto disks = *image ? std::expected<DiskSet, std::string>(std::move(**image))
                      : physical_disk_identity(s, topology);
  if (!disks) return disks;
  // A stop requested during the lookup discards the disks already found.
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  return disks;
}

}  // namespace kld::engine
