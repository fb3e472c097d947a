/*
 * Renders numbers, strings and byte arrays as JSON text and passes the pieces to put(). The
 * JsonOut methods return the object itself so that calls can be chained, and they share ok_: once
 * it is false, later calls write nothing. Doubles go through format_json_f64(), which takes finite
 * values only, so its callers deal with NaN and infinities first. Text is checked as UTF-8 while
 * it is escaped.
 */
#include "engine/records/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace kld::engine {

namespace {

// Length of the well-formed UTF-8 sequence at p (lead byte at least 0x80), or
// 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  // Applies the same byte ranges as the reader's read_utf8_tail(), so overlong forms, surrogates
  // and values above U+10FFFF give 0 here as well.
  const unsigned char lead = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The sequence takes need + 1 bytes with its lead, so one cut off by the end of the text is
  // refused before a byte past it is read.
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (p[i] < lo || p[i] > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

// Writes the shortest digits that read back as the same double, with a point or an exponent so
// that the text stays a float. The value must be finite and out must have room for F64_TEXT_MAX
// characters. No terminator is written; the length is returned.
std::size_t format_json_f64(double value, char* out) {
  char* o = out;
  if (value == 0.0) {
    const char* text = std::signbit(value) ? "-0.0" : "0.0";
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
  }
  // The shortest digits, read off the scientific form "d.ddde±x".
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;
    const bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  // Exponents from -5 to 15 are written out in full, others in scientific form: 1e15 gives
  // "1000000000000000.0" and 1e16 gives "1e+16".
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // Pads with zeros when the digits run out before the point: 1500 has digits "15" and exp 3,
      // so four places give "1500", and ".0" follows.
      for (std::size_t i = 0; i < int_len; ++i) *o++ = i < nd ? digits[i] : '0';
      *o++ = '.';
      if (nd > int_len) {
        for (std::size_t i = int_len; i < nd; ++i) *o++ = digits[i];
      } else {
        *o++ = '0';
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // For 0.00012 exp is -4, so three zeros follow the point before the digits "12".
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (std::size_t i = 0; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (std::size_t i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // Writing the exponent anew drops the zero padding of the scientific form, so e-07 becomes
    // e-7.
    auto r = std::to_chars(o, o + 8, exp < 0 ? -exp : exp);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

std::string json_f64_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[F64_TEXT_MAX];
  return std::string(buf, format_json_f64(value, buf));
}

std::string describe_number(const JsonNumber& n) {
  switch (n.cls) {
    case JsonNumber::Class::PosInt:
      return fmt::format("integer `{}`", n.u);
    case JsonNumber::Class::NegInt:
      return fmt::format("integer `{}`", n.i);
    case JsonNumber::Class::Float:
      break;
  }
  // Doubles are shown just as they would be written, so a float of 1 reads "1.0" and cannot be
  // mistaken for an integer.
  return fmt::format("floating point `{}`", json_f64_text(n.f));
}

// Writes text as a quoted string. Bytes needing no escape, valid multi-byte sequences among them,
// collect in a run that goes out in one put() when an escape or the end is reached. On bad UTF-8
// it fails with the error given by the caller, after the opening quote and perhaps earlier runs
// have been written.
JsonOut& JsonOut::escaped(std::string_view text, CacheStreamError invalid) {
  if (!ok_) return *this;
  put("\"");
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p < end && ok_) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      if (n == 0) return fail(invalid);
      p += n;
      continue;
    }
    if (p > run) {
      put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    }
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\b':
        esc[1] = 'b';
        break;
      case '\f':
        esc[1] = 'f';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = HEX_DIGITS[c >> 4];
        esc[5] = HEX_DIGITS[c & 0xF];
        n = 6;
        break;
    }
    if (ok_) put(std::string_view(esc, n));
    ++p;
    // The next run starts after the escaped byte, which must not be written again in its raw form.
    run = p;
  }
  if (ok_ && p > run) {
    put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
  }
  if (ok_) put("\"");
  return *this;
}

JsonOut& JsonOut::string(std::string_view text) {
  return escaped(text, CacheStreamError::invalid_text());
}

JsonOut& JsonOut::path(std::string_view text) {
  return escaped(text, CacheStreamError::invalid_path());
}

JsonOut& JsonOut::u64(std::uint64_t v) {
  if (!ok_) return *this;
  // The longest value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}

JsonOut& JsonOut::i64(std::int64_t v) {
  if (!ok_) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}

JsonOut& JsonOut::f64_or_null(std::optional<double> v) {
  if (!ok_) return *this;
  // JSON has no notation for NaN or infinity, so they are written as null, just like an absent
  // value.
  if (!v || !std::isfinite(*v)) return null();
  char buf[F64_TEXT_MAX];
  put(std::string_view(buf, format_json_f64(*v, buf)));
  return *this;
}

// For places where null is not acceptable: NaN and infinities are written as 0.0.
JsonOut& JsonOut::f64_required(double v) { return f64_or_null(std::isfinite(v) ? v : 0.0); }

JsonOut& JsonOut::byte_array(const std::uint8_t* data, std::size_t n) {
  if (!ok_) return *this;
  // One write for the whole array: at most 4 bytes per element.
  std::string text;
  // An element takes up to three digits and a comma, and the 2 covers the brackets. An empty array
  // gives "[]".
  text.reserve(2 + n * 4);
  text.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text.push_back(',');
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, data[i]);
    text.append(buf, r.ptr);
  }
  text.push_back(']');
  put(text);
  return *this;
}

JsonOut& JsonOut::hex_string(const std::uint8_t* data, std::size_t n) {
  if (!ok_) return *this;
  std::string text;
  text.reserve(2 + n * 2);
  text.push_back('"');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, two lower-case digits per byte: 0x0A gives "0a".
    text.push_back(HEX_DIGITS[data[i] >> 4]);
    text.push_back(HEX_DIGITS[data[i] & 0xF]);
  }
  text.push_back('"');
  put(text);
  return *this;
}

// Keeps the first error only; later ones usually follow from it and are dropped. Nothing here sets
// ok_ back to true.
JsonOut& JsonOut::fail(CacheStreamError e) {
  if (ok_) {
    ok_ = false;
    error_ = std::move(e);
  }
  return *this;
}

}  // namespace kld::engine
