// The text descriptor embedded in a monolithic sparse VMDK file. Only a
// standalone disk is admitted: one accessible sparse extent that is the file
// itself, no parent, version 1; everything else is refused, never repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephrin/image/image.h"

namespace zephrin::image {

// Longest descriptor line and most lines after the signature line.
inline constexpr std::size_t VMDK_DESCRIPTOR_MAX_LINE = 4096;
inline constexpr std::size_t VMDK_DESCRIPTOR_MAX_LINES = 4096;

// Parses the whole descriptor area (zero padding included) read from the file
// opened at backing_path, whose sparse header declares capacity sectors.
// Returns the content id as 8 lowercase hexadecimal digits.
ImageResult<std::string> parse_vmdk_descriptor(std::span<const std::uint8_t> bytes,
                                               const std::string& backing_path,
                                               std::uint64_t capacity);

// The extent file-name rule: 6 to 255 ASCII bytes of letters, digits, space,
// "()-._", not starting with space or ".", not ending with space, ending in
// ".vmdk" (any case).
bool is_valid_vmdk_extent_name(std::string_view name);

// The content of a quoted value ("x"): nonempty, without quotes or
// backslashes inside; nullopt for anything else.
std::optional<std::string_view> unquote_descriptor_value(std::string_view value);

}  // namespace zephrin::image
