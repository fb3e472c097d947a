// The EWF acquisition header record carried in ImageInfo.
#pragma once

#include <optional>
#include <string>

namespace zephrin::image {

// The facts of an acquisition as the E01 header sections state them. Every
// member is optional and, when present, never empty.
struct EwfAcquisitionHeader {
  std::optional<std::string> case_number;           // "c"
  std::optional<std::string> evidence_number;       // "n"
  std::optional<std::string> description;           // "a"
  std::optional<std::string> examiner;              // "e"
  std::optional<std::string> notes;                 // "t"
  std::optional<std::string> acquisition_date;      // "m", normalised
  std::optional<std::string> system_date;           // "u", normalised
  std::optional<std::string> acquisition_software;  // "av"
  std::optional<std::string> acquisition_platform;  // "ov"
  std::optional<std::string> model;                 // "md"
  std::optional<std::string> serial_number;         // "sn"

  bool operator==(const EwfAcquisitionHeader&) const = default;
};

}  // namespace zephrin::image
