// Telling device paths from image files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zephrin/block/raw.h"
#include "zephrin/device/device_error.h"

namespace zephrin::device {

// By text alone: the path lies in the device name space ("/dev/..."). Says
// nothing of what the file is: devices are told by is_device_node.
bool is_device_path(std::string_view path);

// The path (symlinks followed) is a block or character device node.
bool is_device_node(const std::string& path);

// An OS path as text: each invalid UTF-8 sequence becomes U+FFFD.
std::string path_to_string_lossy(std::string_view path);

// Opens a file where an image file is required. A path whose target is a
// block or character device (wherever it lies, through links too) is refused
// before it is opened, and the open handle is checked again so a swap in
// between cannot slip a device through; a regular file under /dev (a memory
// folder) opens like any other.
DeviceResult<std::shared_ptr<zephrin::block::RawSource>> open_image_file(const std::string& path);

}  // namespace zephrin::device
