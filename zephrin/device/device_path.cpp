/*
 * Separates devices from image files and opens the latter as raw block sources. is_device_path
 * looks at the text alone, while is_device_node asks the file system; open_image_file relies on
 * the second and repeats the check on the handle it opened.
 */
#include "zephrin/device/device_path.h"

#include <fmt/format.h>

#include "base/utf16.h"

namespace zephrin::device {

bool is_device_path(std::string_view path) { return path.starts_with("/dev/"); }

bool is_device_node(const std::string& path) {
  // A failed lookup counts as no device, so open_image_file goes on to the open and a missing file
  // is reported from there.
  auto kind = kld::platform::path_kind(path);
  return kind && (*kind == kld::platform::FileKind::BlockDevice ||
                  *kind == kld::platform::FileKind::CharDevice);
}

std::string path_to_string_lossy(std::string_view path) { return kld::base::utf8_lossy(path); }

namespace {
DeviceError device_refused(const std::string& path) {
  return DeviceError::unsupported(fmt::format("{} is a device, not an image file", path));
}
bool is_device_kind(kld::platform::FileKind kind) {
  return kind == kld::platform::FileKind::BlockDevice ||
         kind == kld::platform::FileKind::CharDevice;
}
}  // namespace

DeviceResult<std::shared_ptr<zephrin::block::RawSource>> open_image_file(const std::string& path) {
  // Refused before opening: opening some character devices has effects.
  if (is_device_node(path)) return std::unexpected(device_refused(path));
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(file.error())));
  auto kind = file->kind();
  if (!kind) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(kind.error())));
  if (is_device_kind(*kind)) return std::unexpected(device_refused(path));
  // The length comes from the same handle that is moved into the source below, not from a second
  // look at the path.
  auto len = file->length();
  if (!len) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(len.error())));
  return zephrin::block::new_raw_source(std::move(*file), path, *len,
                                        zephrin::block::BlockGeometry{});
}

}  // namespace zephrin::device
