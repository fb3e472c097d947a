/*
 * Turns UTF-16 into UTF-8, strictly or with U+FFFD for unpaired surrogates, and repairs or checks
 * text that is already UTF-8. The UTF-16 entry points share one decoder, which measures the
 * output, sizes the string once and then writes through a raw pointer. The two UTF-8 scanners
 * check lead bytes, continuation bytes and the end of the text on their own.
 */
#include "base/utf16.h"

namespace kld::base {

namespace {

// Writes the UTF-8 form of one scalar value at `p`, answering the end.
inline char* put_utf8(char* p, char32_t cp) {
  auto put = [&](unsigned v) { *p++ = static_cast<char>(v); };
  if (cp < 0x80) {
    put(static_cast<unsigned>(cp));
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, written as E2 82 AC.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return p;
}

// Decodes units into `out`, sized once to the exact length a first pass
// counts; returns false at the first unpaired surrogate when strict.
template <typename Unit>
bool decode(std::size_t count, Unit unit_at, bool strict, std::string& out) {
  // An unpaired surrogate becomes U+FFFD: three bytes, like any unit from
  // U+0800 on; a pair takes four.
  std::size_t length = 0;
  // This pass must sort units exactly as the writing pass does, or the pointer would run past the
  // string or stop short of its end. Testing i + 1 < count first makes a high surrogate at the
  // very end unpaired instead of reading beyond the input.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t u = unit_at(i);
    if (u < 0x80) {
      length += 1;
    } else if (u < 0x800) {
      length += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit_at(i + 1) >= 0xDC00 &&
               unit_at(i + 1) <= 0xDFFF) {
      length += 4;
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && strict) {
      return false;
    } else {
      length += 3;
    }
  }
  // Text already in `out` is kept, and a strict failure has returned before anything was changed.
  const std::size_t start = out.size();
  out.resize(start + length);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t u = unit_at(i);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit_at(i + 1) >= 0xDC00 &&
               unit_at(i + 1) <= 0xDFFF) {
      const std::uint16_t lo = unit_at(++i);
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      p = put_utf8(p, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Reached only when not strict, since the first pass has already refused such a unit
      // otherwise.
      p = put_utf8(p, 0xFFFD);
    } else {
      p = put_utf8(p, u);
    }
  }
  return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Four bytes are the longest form put_utf8() writes; it does no bounds check.
  char buf[4];
  out.append(buf, put_utf8(buf, cp));
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // Names are mostly ASCII: one test over all bytes, then a plain copy.
  const std::size_t count = bytes.size() / 2;
  unsigned high = 0;
  // Stays zero only if each unit is below 0x80: the low byte adds its top bit, the high byte all
  // its bits. The bytes E9 00 leave 0x80 and take the full decoder.
  for (std::size_t i = 0; i < count; ++i) high |= (bytes[2 * i] & 0x80u) | bytes[2 * i + 1];
  if (high == 0) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(bytes[2 * i]);
    return out;
  }
  auto at = [&](std::size_t i) {
    return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  if (!decode(bytes.size() / 2, at, true, out)) return std::nullopt;
  return out;
}

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  auto at = [&](std::size_t i) {
    return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  decode(bytes.size() / 2, at, false, out);
  return out;
}

std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units) {
  std::string out;
  decode(
      units.size(), [&](std::size_t i) { return units[i]; }, false, out);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed ranges shut out overlong forms after E0 and F0, surrogates after ED and
      // values above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, C0, C1 or anything from F5 on cannot start a sequence and is
    // replaced alone.
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = at(i + k);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
      ++k;
    }
    if (k == len)
      out.append(bytes.substr(i, len));
    else
      append_utf8(out, 0xFFFD);
    // Skips only the bytes that fitted, so the one that broke the sequence is looked at afresh: E2
    // 82 41 gives one U+FFFD and then "A". As k is at least 1, the loop always moves on.
    i += k;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end before its continuation bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the bit patterns let through: C0 80 decodes to 0 in two bytes, an overlong
    // form, and F4 90 80 80 gives 0x110000, above the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace kld::base
