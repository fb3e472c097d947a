/*
 * Turns scanned number texts into doubles, and doubles back into their shortest JSON text. Reading
 * relies on std::from_chars; when that reports out of range, the decimal exponent of the text
 * tells an overflow, which is an error, from an underflow, which becomes a signed zero. Writing
 * takes the scientific form apart into digits and an exponent and lays them out again in plain or
 * exponent notation. Error texts use the same float formatting.
 */
#include "engine/json/json_number.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace kld::engine {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first significant digit of a JSON number text, for
// telling an overflow from an underflow.
std::int64_t magnitude_exponent(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::int64_t int_digits = 0;
  bool seen_nonzero = false;
  std::int64_t lead_frac_zeros = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (!seen_nonzero && t[i] == '0' && int_digits == 0) {
        ++lead_frac_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  std::int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // Further digits are dropped once the value reaches a billion, so a long exponent cannot
      // overflow the 64-bit sum.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // 12e3 has two integer digits and gives 2 - 1 + 3 = 4. 0.001e5 has none and two leading fraction
  // zeros, so it gives 5 - 2 - 1 = 2.
  if (int_digits > 0) return int_digits - 1 + exp;
  return exp - lead_frac_zeros - 1;
}

}  // namespace

std::expected<JsonNumber, JsonError::Kind> float_number(std::string_view text) {
  JsonNumber r;
  r.cls = JsonNumber::Class::Float;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, r.f);
  // from_chars reports the same code for too large and too small and leaves r.f unchanged, so the
  // value has to be set here.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_exponent(text) >= 0) return std::unexpected(JsonError::Kind::NumberOutOfRange);
    r.f = text.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::unexpected(JsonError::Kind::InvalidNumber);
  }
  return r;
}

std::size_t format_json_f64(double value, char* out) {
  char* o = out;
  // -0.0 compares equal to 0.0, so the sign bit has to choose the text.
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
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      // Digits 12345 with exp 3 give int_len 4 and the text 1234.5; the single digit 3 with exp 2
      // is padded to 300.0.
      const auto int_len = static_cast<std::size_t>(exp) + 1;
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
      // Digits 15 with exp -4 get three zeros after the point: 0.00015.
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
    // The exponent is formatted anew because the scientific form pads it to two digits: e-07 there
    // becomes e-7 here.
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
  return fmt::format("floating point `{}`", json_f64_text(n.f));
}

}  // namespace kld::engine
