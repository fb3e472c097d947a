// The device layer's error: opening, querying and reading physical drives.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/file.h"
#include "zephrin/block/block_source.h"
#include "zephrin/image/image.h"

namespace zephrin::device {

class DeviceError {
 public:
  enum class Kind { NotFound, PermissionDenied, Unsupported, Malformed, Block, Image, Io };

  static DeviceError not_found(std::string what) {
    return DeviceError(Kind::NotFound, std::move(what));
  }
  static DeviceError permission_denied(std::string path) {
    return DeviceError(Kind::PermissionDenied, std::move(path));
  }
  static DeviceError unsupported(std::string text) {
    return DeviceError(Kind::Unsupported, std::move(text));
  }
  static DeviceError malformed(std::string path, std::string message) {
    DeviceError e(Kind::Malformed, std::move(path));
    e.detail_ = std::move(message);
    return e;
  }
  static DeviceError io(kld::platform::IoError err) {
    DeviceError e(Kind::Io, {});
    e.io_ = std::move(err);
    return e;
  }
  DeviceError(zephrin::block::BlockError e)  // NOLINT: wraps the error below
      : kind_(Kind::Block), block_(std::move(e)) {}
  DeviceError(zephrin::image::ImageError e)  // NOLINT: wraps the error below
      : kind_(Kind::Image), image_(std::move(e)) {}

  Kind kind() const { return kind_; }
  // NotFound: the path or id; PermissionDenied and Malformed: the path;
  // Unsupported: the text.
  const std::string& text() const { return text_; }
  // Malformed: the message.
  const std::string& detail() const { return detail_; }
  const std::optional<zephrin::block::BlockError>& block() const { return block_; }
  const std::optional<zephrin::image::ImageError>& image() const { return image_; }
  const kld::platform::IoError& io_error() const { return io_; }

  std::string message() const;

 private:
  DeviceError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string detail_;
  std::optional<zephrin::block::BlockError> block_;
  std::optional<zephrin::image::ImageError> image_;
  kld::platform::IoError io_;
};

template <typename T>
using DeviceResult = std::expected<T, DeviceError>;

// How a failed open of a device path is reported: not found, access denied
// (with the path), or the system error.
DeviceError classify_open_error(const kld::platform::IoError& err, const std::string& path);

}  // namespace zephrin::device
