#include "engine/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/hex.h"
#include "base/utf16.h"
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

// How many bytes from p (lead byte at least 0x80, not a well-formed
// sequence) make one maximal ill-formed subpart: the lead alone when it
// cannot lead, else the lead and the continuation bytes that still fit it.
std::size_t ill_formed_length(const unsigned char* p, const unsigned char* end) {
  const Utf8Lead rule = utf8_lead(*p);
  std::size_t k = 1;
  unsigned char lo = rule.lo, hi = rule.hi;
  while (k <= static_cast<std::size_t>(rule.tail) && p + k < end && p[k] >= lo && p[k] <= hi) {
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

// U+FFFD in UTF-8.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The longest decimal text of a 64-bit integer, sign included.
constexpr std::size_t INTEGER_TEXT_MAX = 20;

// The end of the bytes from p that stand for themselves, eight at a time
// while no byte of the word needs a look of its own.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const std::uint64_t quote = v ^ (ONES * '"');
    const std::uint64_t solidus = v ^ (ONES * '\\');
    // Any byte at or above 0x80, below 0x20, or equal to either mark.
    const std::uint64_t special =
        (v | ((v - ONES * 0x20) & ~v) | ((quote - ONES) & ~quote) | ((solidus - ONES) & ~solidus)) &
        HIGH;
    if (special != 0) break;
    p += 8;
  }
  while (p < end && json_plain_byte(*p)) ++p;
  return p;
}

// The escape of an ASCII byte that cannot stand for itself, at out (room for
// six); its length.
std::size_t write_escape(unsigned char c, char* out) {
  out[0] = '\\';
  switch (c) {
    case '"':
      out[1] = '"';
      return 2;
    case '\\':
      out[1] = '\\';
      return 2;
    case '\b':
      out[1] = 'b';
      return 2;
    case '\f':
      out[1] = 'f';
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = HEX_DIGITS[c >> 4];
      out[5] = HEX_DIGITS[c & 0xF];
      return 6;
  }
}

// The most bytes a string of n bytes takes escaped, quotes included; none
// when that does not fit a size.
std::optional<std::size_t> escaped_bound(std::size_t n) {
  if (n > (std::numeric_limits<std::size_t>::max() - 2) / 6) return std::nullopt;
  return n * 6 + 2;
}

}  // namespace

void JsonOut::put_slow(std::string_view bytes) {
  auto r = w_->write(bytes);
  if (!r) {
    ok_ = false;
    error_ = r.error();
  }
}

JsonOut& JsonOut::escaped(std::string_view text, CacheStreamError invalid, bool* not_utf8) {
  if (!ok_) return *this;
  // An empty view may point nowhere, and the copies below take its pointer.
  if (text.data() == nullptr) text = std::string_view("", 0);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto bound = escaped_bound(text.size());
  if (char* dst = bound ? w_->claim(*bound) : nullptr) {
    // Written in place; a failure keeps what the piecewise form below would
    // have written before it.
    char* q = dst;
    *q++ = '"';
    char* kept = q;
    const auto* run = p;
    while (p < end) {
      p = plain_run_end(p, end);
      if (p == end) break;
      if (*p >= 0x80) {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) {
          // Nothing counts as written until the commit.
          if (not_utf8) {
            *not_utf8 = true;
            return *this;
          }
          if (mode_ == JsonTextMode::Cache) {
            w_->commit(static_cast<std::size_t>(kept - dst));
            return fail(invalid);
          }
          // Three bytes for at least one: within the bound of six a byte.
          std::memcpy(q, run, static_cast<std::size_t>(p - run));
          q += p - run;
          std::memcpy(q, REPLACEMENT.data(), REPLACEMENT.size());
          q += REPLACEMENT.size();
          p += ill_formed_length(p, end);
          run = p;
          kept = q;
          continue;
        }
        p += n;
        continue;
      }
      std::memcpy(q, run, static_cast<std::size_t>(p - run));
      q += p - run;
      q += write_escape(*p, q);
      run = ++p;
      kept = q;
    }
    std::memcpy(q, run, static_cast<std::size_t>(p - run));
    q += p - run;
    *q++ = '"';
    w_->commit(static_cast<std::size_t>(q - dst));
    return *this;
  }
  // Written piecewise, so told apart first.
  if (not_utf8 && !kld::base::is_valid_utf8(text)) {
    *not_utf8 = true;
    return *this;
  }
  put("\"");
  const auto* run = p;
  while (p < end && ok_) {
    p = plain_run_end(p, end);
    if (p == end) break;
    if (*p >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      if (mode_ == JsonTextMode::Cache) return fail(invalid);
      if (p > run) {
        put(std::string_view(reinterpret_cast<const char*>(run),
                             static_cast<std::size_t>(p - run)));
      }
      if (ok_) put(REPLACEMENT);
      p += ill_formed_length(p, end);
      run = p;
      continue;
    }
    if (p > run) {
      put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    }
    char esc[6];
    const std::size_t n = write_escape(*p, esc);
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

bool JsonOut::string_if_utf8(std::string_view text) {
  bool not_utf8 = false;
  escaped(text, CacheStreamError::invalid_text(), &not_utf8);
  return !not_utf8;
}

JsonOut& JsonOut::path(std::string_view text) {
  return escaped(text, CacheStreamError::invalid_path());
}

JsonOut& JsonOut::u64(std::uint64_t v) {
  if (!ok_) return *this;
  if (char* dst = w_->claim(INTEGER_TEXT_MAX)) {
    w_->commit(static_cast<std::size_t>(std::to_chars(dst, dst + INTEGER_TEXT_MAX, v).ptr - dst));
    return *this;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return *this;
}

JsonOut& JsonOut::i64(std::int64_t v) {
  if (!ok_) return *this;
  if (char* dst = w_->claim(INTEGER_TEXT_MAX)) {
    w_->commit(static_cast<std::size_t>(std::to_chars(dst, dst + INTEGER_TEXT_MAX, v).ptr - dst));
    return *this;
  }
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

JsonOut& JsonOut::f64_required(double v) {
  if (mode_ == JsonTextMode::Reply) return f64_or_null(v);
  return f64_or_null(std::isfinite(v) ? v : 0.0);
}

JsonOut& JsonOut::byte_array(const std::uint8_t* data, std::size_t n) {
  if (!ok_) return *this;
  // One write for the whole array: at most 4 bytes per element.
  if (n <= (std::numeric_limits<std::size_t>::max() - 2) / 4) {
    if (char* dst = w_->claim(2 + n * 4)) {
      char* q = dst;
      *q++ = '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) *q++ = ',';
        q = std::to_chars(q, q + 3, data[i]).ptr;
      }
      *q++ = ']';
      w_->commit(static_cast<std::size_t>(q - dst));
      return *this;
    }
  }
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
  if (n <= (std::numeric_limits<std::size_t>::max() - 2) / 2) {
    if (char* dst = w_->claim(2 + n * 2)) {
      dst[0] = '"';
      kld::base::write_hex({data, n}, dst + 1)[0] = '"';
      w_->commit(2 + n * 2);
      return *this;
    }
  }
  std::string text = '"' + kld::base::to_hex({data, n}) + '"';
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
