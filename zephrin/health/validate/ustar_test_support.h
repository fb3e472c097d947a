// Test builders: USTAR headers and members.
#pragma once

#include <string_view>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// Builds one 512-byte header whose checksum already matches. Fields that are not written stay
// zero, and the size is stored as given, with no payload behind it.
inline Bytes ustar_header(std::string_view name, std::uint64_t size, char type = '0') {
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  // Fills width - 1 digits from the right and leaves the last byte zero as terminator: 0644 in
  // width 8 becomes "0000644" and a zero byte.
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
    std::copy(digits.begin(), digits.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = static_cast<std::uint8_t>(type);
  std::copy_n("ustar", 6, h.begin() + 257);
  h[263] = '0';
  h[264] = '0';
  // The checksum field must hold spaces while the bytes are summed, as the validator counts it
  // that way.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  std::uint64_t sum = 0;
  for (std::uint8_t b : h) sum += b;
  // Six octal digits are enough: 512 bytes of 255 add up to 130,560, below 262,144.
  std::string chk(6, '0');
  for (std::size_t i = 6; i-- > 0; sum /= 8) chk[i] = static_cast<char>('0' + sum % 8);
  std::copy(chk.begin(), chk.end(), h.begin() + 148);
  h[154] = 0;
  h[155] = ' ';
  return h;
}

// Recomputes the checksum field after a test changed header bytes.
inline void ustar_fix_checksum(Bytes& b, std::size_t at) {
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(at + 148),
            b.begin() + static_cast<std::ptrdiff_t>(at + 156), ' ');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += b[at + i];
  std::string chk(6, '0');
  for (std::size_t i = 6; i-- > 0; sum /= 8) chk[i] = static_cast<char>('0' + sum % 8);
  std::copy(chk.begin(), chk.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 148));
  // Byte 155 keeps the space from the fill above.
  b[at + 154] = 0;
}

inline Bytes ustar_member(std::string_view name, const Bytes& data, char type = '0') {
  Bytes out = ustar_header(name, data.size(), type);
  append(out, data);
  // One data byte gives 513, rounded up to 1,024; an empty payload stays at 512.
  out.resize((out.size() + 511) / 512 * 512, 0);
  return out;
}

}  // namespace zephrin::health::testing
