/*
 * Lower-cases text by one of two routes. append_lower scans the bytes with is_ascii, then either
 * maps A-Z through append_ascii_lower or hands the text to ICU. The append functions add behind
 * whatever `out` already holds, and lower_text wraps that for a fresh string. The shared state is
 * one constant table, built at compile time.
 */
#include "engine/store/text_lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kld::store {

namespace {

constexpr std::array<char, 256> ASCII_LOWER = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const int c = i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i;
    t[static_cast<std::size_t>(i)] = static_cast<char>(c);
  }
  return t;
}();

}  // namespace

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: the texts are short, but there are millions.
  std::size_t i = 0;
  // The bytes are ORed together and their top bits tested once at the end. Empty text leaves 0 and
  // so counts as ASCII.
  std::uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

void append_ascii_lower(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* dst = out.data() + at;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step; the signed compares leave bytes from 0x80 up as
  // they are, as the table does.
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  // Both bounds are exclusive. 'Q' (0x51) lies between 0x40 and 0x5B, so 0x20 is added and gives
  // 'q' (0x71).
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i to_lower = _mm_set1_epi8('a' - 'A');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(c, before_a), _mm_cmplt_epi8(c, after_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_add_epi8(c, _mm_and_si128(upper, to_lower)));
  }
#endif
  // Takes the last 0 to 15 bytes after the SSE2 loop, or the whole text without it. The unsigned
  // cast keeps bytes from 0x80 up from becoming negative indexes.
  for (; i < text.size(); ++i) dst[i] = ASCII_LOWER[static_cast<unsigned char>(text[i])];
}

void append_lower(std::string_view text, std::string& out) {
  if (is_ascii(text) ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    // ICU lengths are 32-bit; a longer text cannot be mapped by it.
    append_ascii_lower(text, out);
    return;
  }
  const std::size_t at = out.size();
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Whatever the sink appended before the failure is cut off, so the fallback does not follow
    // half a result.
    out.resize(at);
    append_ascii_lower(text, out);
  }
}

std::string lower_text(std::string_view text) {
  std::string out;
  // A first guess at the size, since the full mapping can change the byte length: U+0130 takes two
  // bytes and its lower case three.
  out.reserve(text.size());
  append_lower(text, out);
  return out;
}

}  // namespace kld::store
