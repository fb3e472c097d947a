#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kld::base {

// An optional leading '+' then one or more decimal digits, at most 2^64 - 1.
// Anything else (empty, a lone sign, '-', other characters, overflow) is nullopt.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace kld::base
