#include "zephrin/device/device_path.h"

#include <fmt/format.h>

#include "base/utf16.h"

namespace zephrin::device {

bool is_device_path(std::string_view path) { return path.starts_with("/dev/"); }

bool is_device_node(const std::string& path) {
  auto kind = kld::platform::path_kind(path);
  return kind && (*kind == kld::platform::FileKind::BlockDevice ||
                  *kind == kld::platform::FileKind::CharDevice);
}

std::string path_to_string_lossy(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  const std::size_t n = path.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(path[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      kld::base::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence becomes one U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = byte(i + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(path.substr(i, len));
    } else {
      kld::base::append_utf8(out, 0xFFFD);
    }
    i += k;
  }
  return out;
}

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
  if (is_device_path(path) || is_device_node(path)) return std::unexpected(device_refused(path));
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(file.error())));
  auto kind = file->kind();
  if (!kind) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(kind.error())));
  if (is_device_kind(*kind)) return std::unexpected(device_refused(path));
  auto len = file->length();
  if (!len) return std::unexpected(DeviceError(zephrin::block::block_error_from_io(len.error())));
  return zephrin::block::new_raw_source(std::move(*file), path, *len,
                                        zephrin::block::BlockGeometry{});
}

}  // namespace zephrin::device
