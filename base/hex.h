#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kld::base {

// Two lowercase hexadecimal digits per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The digits of `to_hex` written at `out`, which has room for two per byte;
// returns the end of what was written.
char* write_hex(std::span<const std::uint8_t> bytes, char* out);

// Parses an even-length hex text (either case); nullopt on any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace kld::base
