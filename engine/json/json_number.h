// A JSON number as the records read it, and the number texts both ways: the
// value of a number text the reader has scanned, the shortest text of a
// float the writer puts down, and the name an error gives a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_error.h"

namespace kld::engine {

// A JSON number sorted into the classes the integer members care about.
// Anything with a fraction or an exponent, -0, and integers beyond the 64-bit
// ranges are floats.
struct JsonNumber {
  enum class Class : std::uint8_t { PosInt, NegInt, Float };
  Class cls = Class::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double f = 0.0;       // every class
};

// An integer read whole; none for a negative one below the i64 range, and
// for -0: both are read as floats. Inline: the reader's fast path ends here.
inline std::optional<JsonNumber> integer_number(bool negative, std::uint64_t magnitude) {
  constexpr std::uint64_t I64_MIN_MAGNITUDE = 9'223'372'036'854'775'808ULL;
  JsonNumber r;
  if (!negative) {
    r.cls = JsonNumber::Class::PosInt;
    r.u = magnitude;
    r.f = static_cast<double>(magnitude);
    return r;
  }
  if (magnitude == 0 || magnitude > I64_MIN_MAGNITUDE) return std::nullopt;
  r.cls = JsonNumber::Class::NegInt;
  r.i = magnitude == I64_MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
  r.f = -static_cast<double>(magnitude);
  return r;
}

// The float of a number text that follows the JSON grammar: the nearest
// double, a signed zero when it underflows, NumberOutOfRange when it
// overflows.
std::expected<JsonNumber, JsonError::Kind> float_number(std::string_view text);

// Room for any text of format_json_f64.
inline constexpr std::size_t F64_TEXT_MAX = 32;

// A finite float with the fewest digits that read back to it: plain notation
// with a fraction always present for magnitudes from 1e-5 below 1e16 (0.0,
// 3.0, 0.5), otherwise one digit, the other digits after a point, and a
// signed exponent (1e+16, 1.5e-7). Returns the length written into `out`.
std::size_t format_json_f64(double value, char* out);
// The same as a string, or "null" when the value is not finite.
std::string json_f64_text(double value);
// How an error names a number: "integer `5`", "floating point `1.5`".
std::string describe_number(const JsonNumber& n);

}  // namespace kld::engine
