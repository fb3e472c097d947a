#include "base/crc.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Shifting a CRC register over n zero bytes multiplies it by x^(8n) mod P.
// In the reflected form bit 31 is x^0; both helpers run at compile time.
constexpr std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t p = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) p ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCastagnoliReflected : b >> 1;
  }
  return p;
}
constexpr std::uint32_t x_power_mod(std::uint64_t n) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t square = 1u << 30;  // x^1
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = multiply_mod(result, square);
    square = multiply_mod(square, square);
  }
  return result;
}

// The crc32 instruction has a latency of several cycles but issues every
// cycle, so one chain leaves most of it idle. Long buffers run as three
// chains over adjacent lanes of kLanes[i] bytes, joined by shifting the
// first two over the lanes after them; the sizes leave 16 bytes of a 1 KiB
// or 4 KiB block to one chain. A carry-less product of the register
// with x^(8n-33) mod P, reduced by the crc32 instruction (which multiplies by
// x^32 and the product carries one more x), is the register shifted n bytes.
constexpr std::size_t kLanes[] = {8192, 1360, 336, 80, 24};
struct LaneShift {
  std::uint64_t one, two;  // x^(8L-33), x^(16L-33) mod P
};
constexpr std::array<LaneShift, std::size(kLanes)> make_lane_shifts() {
  std::array<LaneShift, std::size(kLanes)> s{};
  for (std::size_t i = 0; i < std::size(kLanes); ++i)
    s[i] = {x_power_mod(8 * kLanes[i] - 33), x_power_mod(16 * kLanes[i] - 33)};
  return s;
}
constexpr auto kLaneShifts = make_lane_shifts();

__attribute__((target("sse4.2,pclmul"))) inline std::uint64_t shift_register(std::uint64_t crc,
                                                                             std::uint64_t k) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(crc)),
                                               _mm_cvtsi64_si128(static_cast<long long>(k)), 0);
  return _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)));
}

__attribute__((target("sse4.2"))) inline std::uint64_t crc32c_words(const std::uint8_t* p,
                                                                    std::size_t words,
                                                                    std::uint64_t c) {
  for (; words != 0; --words, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  return c;
}

// One chain: whole words, then the last bytes one at a time.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(const std::uint8_t* p, std::size_t n,
                                                          std::uint32_t crc) {
  const std::uint64_t c = crc32c_words(p, n / 8, crc);
  p += n / 8 * 8;
  auto c32 = static_cast<std::uint32_t>(c);
  for (n %= 8; n != 0; --n) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc32c_three_lanes(const std::uint8_t* p,
                                                                          std::size_t n,
                                                                          std::uint32_t crc) {
  std::uint64_t c0 = crc;
  for (std::size_t i = 0; i < std::size(kLanes); ++i) {
    const std::size_t lane = kLanes[i];
    while (n >= 3 * lane) {
      std::uint64_t c1 = 0, c2 = 0;
      const std::uint8_t* a = p;
      const std::uint8_t* b = p + lane;
      const std::uint8_t* d = p + 2 * lane;
      for (std::size_t k = 0; k < lane; k += 8) {
        std::uint64_t va, vb, vd;
        std::memcpy(&va, a + k, 8);
        std::memcpy(&vb, b + k, 8);
        std::memcpy(&vd, d + k, 8);
        c0 = _mm_crc32_u64(c0, va);
        c1 = _mm_crc32_u64(c1, vb);
        c2 = _mm_crc32_u64(c2, vd);
      }
      c0 = shift_register(c0, kLaneShifts[i].two) ^ shift_register(c1, kLaneShifts[i].one) ^ c2;
      p += 3 * lane;
      n -= 3 * lane;
    }
  }
  // What is left after the lanes goes to one chain.
  return crc32c_hw(p, n, static_cast<std::uint32_t>(c0));
}

// 0: neither, 1: the crc32 instruction, 2: it and the carry-less multiply.
int crc32c_level() {
  static const int level = !__builtin_cpu_supports("sse4.2")  ? 0
                           : __builtin_cpu_supports("pclmul") ? 2
                                                              : 1;
  return level;
}
#endif

}  // namespace

std::uint32_t crc32c_portable(std::span<const std::uint8_t> data, std::uint32_t running) {
  return ~crc32c_table(data.data(), data.size(), ~running);
}

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t running) {
#if defined(__x86_64__)
  const int level = crc32c_level();
  if (level == 2 && data.size() >= 3 * kLanes[std::size(kLanes) - 1])
    return ~crc32c_three_lanes(data.data(), data.size(), ~running);
  if (level >= 1) return ~crc32c_hw(data.data(), data.size(), ~running);
#endif
  return crc32c_portable(data, running);
}

}  // namespace kld::base
