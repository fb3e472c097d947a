// Text fields as file systems store them: NUL-padded ASCII labels and
// UTF-16LE names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zephrin::fs {

// Bytes up to the first NUL; anything outside 0x20..0x7E becomes '?'.
std::string printable_ascii(std::span<const std::uint8_t> field);

// Strict: odd length or an unpaired surrogate gives nullopt.
std::optional<std::string> utf16le_to_string(std::span<const std::uint8_t> bytes);
// Lossy: trailing odd byte ignored, unpaired surrogates become U+FFFD.
std::string utf16le_to_string_lossy(std::span<const std::uint8_t> bytes);

}  // namespace zephrin::fs
