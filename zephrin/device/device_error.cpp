/*
 * Turns a DeviceError into the text shown to users and sorts a failed open into one of three
 * kinds; wrapped block and image errors speak for themselves.
 */
#include "zephrin/device/device_error.h"

#include <fmt/format.h>

namespace zephrin::device {

std::string DeviceError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("device not found: {}", text_);
    case Kind::PermissionDenied:
      return fmt::format(
          "permission denied opening {}; elevated privileges are required to read raw devices",
          text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
    case Kind::Malformed:
      return fmt::format("malformed device metadata for {}: {}", text_, detail_);
    case Kind::Block:
      // The dereference relies on the constructors: Kind::Block is set only where block_ is
      // filled, and Kind::Image only with image_.
      return block_->message();
    case Kind::Image:
      return image_->message();
    case Kind::Io:
      return fmt::format("I/O error: {}", io_.text);
  }
  return "unknown device error";
}

DeviceError classify_open_error(const kld::platform::IoError& err, const std::string& path) {
  // Both specific kinds keep the path; the fallback keeps the system error instead.
  if (err.is_not_found()) return DeviceError::not_found(path);
  if (err.is_access_denied()) return DeviceError::permission_denied(path);
  return DeviceError::io(err);
}

}  // namespace zephrin::device
