#include "base/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kld::base {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half group.
constexpr std::array<std::array<char, 2>, 4096> PAIRS = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {ALPHABET[v >> 6], ALPHABET[v & 63]};
  return t;
}();

// `groups` whole 3-byte groups at `in` as 4 characters each at `text`.
void encode_groups_scalar(const std::uint8_t* in, std::size_t groups, char* text) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, text += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(text, PAIRS[v >> 12].data(), 2);
    std::memcpy(text + 2, PAIRS[v & 0xFFF].data(), 2);
  }
}

#if defined(__x86_64__)
// 24 bytes to 32 characters a step: each 128-bit lane takes 12 bytes, the
// four 6-bit fields of each group are moved into bytes by two multiplies,
// and the alphabet's five ranges are added as offsets. Reads 28 bytes at
// `in` per step (4 past the step's 24), so the caller leaves that room.
__attribute__((target("avx2"))) void encode_groups_avx2(const std::uint8_t* in, std::size_t steps,
                                                        char* text) {
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                         1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i high_mask = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i high_mul = _mm256_set1_epi32(0x04000040);
  const __m256i low_mask = _mm256_set1_epi32(0x003F03F0);
  const __m256i low_mul = _mm256_set1_epi32(0x01000010);
  // Offsets from a 6-bit value to its character: A-Z, a-z, 0-9, '+', '/'.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i fifty_one = _mm256_set1_epi8(51);
  const __m256i twenty_five = _mm256_set1_epi8(25);
  for (std::size_t s = 0; s < steps; ++s, in += 24, text += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), order);
    const __m256i fields =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(bytes, high_mask), high_mul),
                        _mm256_mullo_epi16(_mm256_and_si256(bytes, low_mask), low_mul));
    __m256i index = _mm256_subs_epu8(fields, fifty_one);
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(fields, twenty_five));
    const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(text), chars);
  }
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
#endif

}  // namespace

void encode_base64_to(std::span<const std::uint8_t> bytes, char* text) {
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
#if defined(__x86_64__)
  if (left >= 28 && has_avx2()) {
    const std::size_t steps = (left - 4) / 24;
    encode_groups_avx2(in, steps, text);
    in += steps * 24;
    text += steps * 32;
    left -= steps * 24;
  }
#endif
  const std::size_t groups = left / 3;
  encode_groups_scalar(in, groups, text);
  in += groups * 3;
  text += groups * 4;
  left -= groups * 3;
  if (left == 0) return;
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
  text[0] = ALPHABET[v >> 18];
  text[1] = ALPHABET[(v >> 12) & 63];
  text[2] = left == 2 ? ALPHABET[(v >> 6) & 63] : '=';
  text[3] = '=';
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The text is written once, straight into the string: no zero fill first.
  // The text is written once, straight into the string: no zero fill first.
  // The count is returned as computed here: this library's second argument
  // to the callback may be the capacity.
  const std::size_t length = base64_length(bytes.size());
  out.resize_and_overwrite(length, [bytes, length](char* text, std::size_t) {
    encode_base64_to(bytes, text);
    return length;
  });
  return out;
}

std::string encode_base64_bytes(std::vector<std::uint8_t>&& bytes) {
  std::vector<std::uint8_t> taken = std::move(bytes);
  std::string text = encode_base64(taken);
  taken.clear();
  taken.shrink_to_fit();
  return text;
}

namespace {

// The 6-bit value of each character, 64 for a character outside the alphabet.
constexpr std::array<std::uint8_t, 256> VALUES = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(64);
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(ALPHABET[v])] = v;
  return t;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t chars = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t c = 0;
      if (k < chars) {
        c = VALUES[static_cast<unsigned char>(text[i + k])];
        if (c == 64) return std::nullopt;
      } else if (text[i + k] != '=') {
        return std::nullopt;
      }
      v = v << 6 | c;
    }
    // A padded group's bits beyond its bytes must be zero.
    if ((pad == 1 && last && (v & 0xFF) != 0) || (pad == 2 && last && (v & 0xFFFF) != 0))
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (chars > 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (chars > 3) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kld::base
