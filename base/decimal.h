#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kld::base {

// An optional leading '+' then one or more decimal digits, at most 2^64 - 1.
// Anything else (empty, a lone sign, '-', other characters, overflow) is nullopt.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The unsigned decimal text of a 128-bit value given as its two halves: no
// sign, no leading zeros ("0" for zero), up to 39 digits.
std::string u128_decimal(std::uint64_t high, std::uint64_t low);

}  // namespace kld::base
