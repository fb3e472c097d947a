/*
 * Converts decimal text to a 64-bit value and a 128-bit value to decimal text.
 */
#include "base/decimal.h"

#include "base/checked.h"

namespace kld::base {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto times_ten = checked_mul<std::uint64_t>(value, 10);
    if (!times_ten) return std::nullopt;
    // The product can fit while the sum does not: 18446744073709551616 reaches
    // 18446744073709551610 here, and adding 6 overflows.
    auto next = checked_add<std::uint64_t>(*times_ten, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

std::string u128_decimal(std::uint64_t high, std::uint64_t low) {
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // 2^128 - 1 has 39 digits, so 40 bytes hold any value; no terminator is stored.
  char digits[40];
  std::size_t n = 0;
  // Runs at least once, so zero still yields one digit.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return out;
}

}  // namespace kld::base
