#include "engine/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/json/json_number.h"
#include "engine/json/json_string.h"

namespace kld::engine {

namespace {

// Length of the well-formed UTF-8 sequence at p (lead byte at least 0x80), or
// 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const Utf8Lead rule = utf8_lead(*p);
  if (rule.tail == 0) return 0;
  const auto need = static_cast<std::size_t>(rule.tail);
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  unsigned char lo = rule.lo, hi = rule.hi;
  for (std::size_t i = 1; i <= need; ++i) {
    if (p[i] < lo || p[i] > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

void JsonOut::put_slow(std::string_view bytes) {
  auto r = w_->write(bytes);
  if (!r) {
    ok_ = false;
    error_ = r.error();
  }
}

JsonOut& JsonOut::escaped(std::string_view text, CacheStreamError invalid) {
  if (!ok_) return *this;
  put("\"");
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p < end && ok_) {
    const unsigned char c = *p;
    if (json_plain_byte(c)) {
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
  if (!v || !std::isfinite(*v)) return null();
  char buf[F64_TEXT_MAX];
  put(std::string_view(buf, format_json_f64(*v, buf)));
  return *this;
}

JsonOut& JsonOut::f64_required(double v) { return f64_or_null(std::isfinite(v) ? v : 0.0); }

JsonOut& JsonOut::byte_array(const std::uint8_t* data, std::size_t n) {
  if (!ok_) return *this;
  // One write for the whole array: at most 4 bytes per element.
  std::string text;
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
    text.push_back(HEX_DIGITS[data[i] >> 4]);
    text.push_back(HEX_DIGITS[data[i] & 0xF]);
  }
  text.push_back('"');
  put(text);
  return *this;
}

JsonOut& JsonOut::fail(CacheStreamError e) {
  if (ok_) {
    ok_ = false;
    error_ = std::move(e);
  }
  return *this;
}

}  // namespace kld::engine
