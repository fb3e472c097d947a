#include "base/crc.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace kld::base {

// libdeflate's CRC-32 folds with carry-less multiplies where the processor has
// them: several times zlib's table-driven speed, which the PNG and ZIP checks
// of carved objects feel directly.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t running) {
  return ::libdeflate_crc32(running, data.data(), data.size());
}

std::uint32_t adler32(std::span<const std::uint8_t> data, std::uint32_t running) {
  uLong a = running;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    a = ::adler32(a, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(a);
}

namespace {

constexpr std::uint32_t kCastagnoliReflected = 0x82F63B78u;

// Slicing-by-8 tables.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoliReflected : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
constexpr auto kTables = make_tables();

std::uint32_t crc32c_table(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= crc;
    crc = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
          kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^
          kTables[2][(v >> 40) & 0xFF] ^ kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(const std::uint8_t* p, std::size_t n,
                                                          std::uint32_t crc) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c_portable(std::span<const std::uint8_t> data, std::uint32_t running) {
  return ~crc32c_table(data.data(), data.size(), ~running);
}

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t running) {
#if defined(__x86_64__)
  if (have_sse42()) return ~crc32c_hw(data.data(), data.size(), ~running);
#endif
  return crc32c_portable(data, running);
}

}  // namespace kld::base
