// A path as the user sees it: each invalid UTF-8 sequence shows as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "zephrin/device/device_path.h"

namespace kld::app {

inline std::string to_display_path(std::string_view path) {
  return zephrin::device::path_to_string_lossy(path);
}

}  // namespace kld::app
