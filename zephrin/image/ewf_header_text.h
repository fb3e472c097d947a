// Turning the inflated bytes of an E01 "header"/"header2" section into an
// EwfAcquisitionHeader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephrin/image/ewf_header.h"
#include "zephrin/image/image.h"

namespace zephrin::image {

inline constexpr const char* EWF_INVALID_UTF16_HEADER = "invalid UTF-16 acquisition header";

// UTF-16LE (strict) after an FF FE byte-order mark, else UTF-8 with every
// invalid sequence replaced by U+FFFD. Only the UTF-16 form can fail.
ImageResult<std::string> decode_acquisition_header_text(std::span<const std::uint8_t> bytes);

// The "main" category: the line after "main" holds tab-separated keys, the
// line after that the values. Nothing when either line is missing.
std::optional<EwfAcquisitionHeader> parse_acquisition_header(std::string_view text);

// "Y M D h m s" becomes "YYYY-MM-DDThh:mm:ssZ"; a Unix time in seconds
// (1 to the end of year 9999) becomes the microsecond form; anything else
// is returned as it stands. The value is trimmed and non-empty.
std::string normalize_header_date(std::string_view value);

bool has_any_field(const EwfAcquisitionHeader& header);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zephrin::image
