// The byte rules of JSON strings that the reader and the writer share: the
// bytes that stand for themselves, and the UTF-8 sequences a string may hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kld::engine {

// Printable ASCII but the quotation mark and the reverse solidus.
constexpr bool json_plain_byte(std::uint8_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The same as a table, for the reader's scanning loops.
inline constexpr std::array<bool, 256> JSON_PLAIN_BYTES = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = json_plain_byte(c);
  return t;
}();

// What a UTF-8 lead byte asks of the bytes after it: how many follow, and the
// range the first of them must fall in (the others are 0x80-0xBF). The ranges
// leave out overlong forms, UTF-16 surrogates and anything above U+10FFFF;
// `tail` is 0 for a byte that cannot lead a sequence.
struct Utf8Lead {
  int tail = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

constexpr Utf8Lead utf8_lead(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {2, static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {3, static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// Equality of short byte runs (member names, literals), eight bytes at a
// time and inline rather than through a library call for each.
inline bool json_same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  if (n >= 4) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, q, 4);
    if (x != y) return false;
    n -= 4;
    p += 4;
    q += 4;
  }
  for (; n > 0; --n)
    if (*p++ != *q++) return false;
  return true;
}

// The value of a hexadecimal digit in either case, -1 for any other byte.
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kld::engine
