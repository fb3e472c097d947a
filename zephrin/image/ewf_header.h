// The EWF acquisition header record carried in ImageInfo.
#pragma once

#include <optional>
#include <string>

namespace zephrin::image {

struct EwfAcquisitionHeader {
  // Filled in by the EWF reader; the members are that reader's to define.
  bool operator==(const EwfAcquisitionHeader&) const = default;
};

}  // namespace zephrin::image
