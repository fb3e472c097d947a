// The number decoding of the pull reader: integers that end in the bytes at
// hand are read in place; anything else is scanned against the grammar into a
// text and converted from it.
#include <limits>

#include "engine/json/json_number.h"
#include "engine/json/json_reader.h"

namespace kld::engine {

namespace {

using K = JsonError::Kind;

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<JsonNumber, JsonError> JsonReader::read_number() {
  // Fast path: an integer that ends inside the bytes at hand.
  const std::uint8_t* p = cur_;
  const bool neg = p < lim_ && *p == '-';
  if (neg) ++p;
  const std::uint8_t* digits = p;
  while (p < lim_ && is_digit(*p)) ++p;
  if (p < lim_ && p != digits && *p != '.' && *p != 'e' && *p != 'E' &&
      !(*digits == '0' && p - digits > 1)) {
    const auto n = static_cast<std::size_t>(p - digits);
    if (n <= 19) {
      std::uint64_t v = 0;
      for (const std::uint8_t* q = digits; q < p; ++q) v = v * 10 + (*q - '0');
      if (auto r = integer_number(neg, v)) {
        cur_ = p;
        return *r;
      }
    }
  }
  return number_slow();
}

std::expected<JsonNumber, JsonError> JsonReader::number_slow() {
  number_.clear();
  auto next = [&]() { return peek_raw(); };
  auto c = next();
  // Takes the byte at hand and looks at the one after it; false on a read
  // error, which `c` then holds.
  auto advance = [&]() {
    number_.push_back(static_cast<char>(*c));
    ++cur_;
    c = next();
    return c.has_value();
  };
  // One digit or more, all taken.
  auto digit_run = [&]() -> std::expected<void, JsonError> {
    if (*c < 0) return std::unexpected(error(K::EofValue));
    if (!is_digit(*c)) return std::unexpected(fail_take(K::InvalidNumber));
    while (is_digit(*c)) {
      if (!advance()) return std::unexpected(c.error());
    }
    return {};
  };
  if (!c) return std::unexpected(c.error());
  bool neg = false;
  if (*c == '-') {
    neg = true;
    if (!advance()) return std::unexpected(c.error());
  }
  if (*c < 0) return std::unexpected(error(K::EofValue));
  if (!is_digit(*c)) return std::unexpected(fail_take(K::InvalidNumber));
  std::uint64_t acc = 0;
  bool overflow = false;
  if (*c == '0') {
    if (!advance()) return std::unexpected(c.error());
    if (is_digit(*c)) return std::unexpected(fail_take(K::InvalidNumber));
  } else {
    while (is_digit(*c)) {
      const auto d = static_cast<std::uint64_t>(*c - '0');
      if (!overflow) {
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          acc = acc * 10 + d;
        }
      }
      if (!advance()) return std::unexpected(c.error());
    }
  }
  bool is_float = false;
  if (*c == '.') {
    is_float = true;
    if (!advance()) return std::unexpected(c.error());
    if (auto d = digit_run(); !d) return std::unexpected(d.error());
  }
  if (*c == 'e' || *c == 'E') {
    is_float = true;
    if (!advance()) return std::unexpected(c.error());
    if (*c == '+' || *c == '-') {
      if (!advance()) return std::unexpected(c.error());
    }
    if (auto d = digit_run(); !d) return std::unexpected(d.error());
  }
  if (!is_float && !overflow) {
    if (auto n = integer_number(neg, acc)) return *n;
  }
  auto f = float_number(number_);
  if (!f) return std::unexpected(error(f.error()));
  return *f;
}

}  // namespace kld::engine
