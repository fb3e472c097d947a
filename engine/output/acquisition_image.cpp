/*
 * Opens an image and its map as a scan source through a chain of checks, in which the first
 * failure ends the call with its own error text. The validated filename yields `output`, whose
 * directory and names serve the later steps. The descriptors opened here are the ones read,
 * compared and verified, and they then pass with the parsed map into MappedAcquisitionImage.
 */
#include "engine/output/acquisition_image.h"

#include "engine/output/acquisition_map_reader.h"
#include "engine/output/acquisition_preflight.h"
#include "engine/output/acquisition_runner.h"
#include "engine/output/mapped_source.h"
#include "engine/paths/path_join.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/mapped_acquisition.h"

namespace kld::engine {

std::expected<SourceSpec, std::string> open_managed_acquisition_image(
    std::string_view image_path, const DiskSet& disks, const ScanControlPtr& control,
    const kld::platform::DiskTopology& topology) {
  auto output = validate_acquisition_filename(image_path, control, topology);
  if (!output) return std::unexpected(output.error());
  if (auto v = verify_acquisition_destination(*output, disks, topology); !v)
    return std::unexpected(v.error());
  auto map_file = open_acquisition_file(*output, AcquisitionFileKind::Map, false, false, topology);
  if (!map_file) return std::unexpected(map_file.error());
  auto image = open_acquisition_file(*output, AcquisitionFileKind::Image, false, false, topology);
  if (!image) return std::unexpected(image.error());
  // Both were opened read-only; the readers take them as they are.
  auto map_reader = kld::platform::ReadOnlyFile::adopt(map_file->fd.release());
  auto image_reader = kld::platform::ReadOnlyFile::adopt(image->fd.release());
  auto map = read_acquisition_map(map_reader, control.get());
  if (!map) return std::unexpected(map.error());
  // Comes before any image byte is verified: a map beside a different image, or a map file other
  // than the one its own header names, ends here.
  if (image->identity != map->header.output_id || map_file->identity != map->header.map_id)
    return std::unexpected(std::string(FILE_IDENTITY_CHANGED_TEXT));
  if (auto v = verify_rescued_image_bytes(image_reader, *map, control.get()); !v)
    return std::unexpected(v.error());
  // `control` must not be null, as it is dereferenced here.
  if (auto c = check_verification_cancel(*control); !c) return std::unexpected(c.error());
  // The byte check can run for long, so the destination is checked again after it.
  if (auto v = verify_acquisition_destination(*output, disks, topology); !v)
    return std::unexpected(v.error());
  // Only `directories` is moved out of `output`, so the path can be joined in whichever order the
  // arguments are evaluated.
  auto source = MappedAcquisitionImage::open(
      join_path(output->directory_path, output->image_name), std::move(image_reader),
      std::move(map_reader), std::move(*map), std::move(output->directories), disks);
  if (!source) return std::unexpected(source.error());
  return mapped_acquisition_source_spec(std::move(*source));
}

}  // namespace kld::engine
