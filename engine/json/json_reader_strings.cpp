// The string decoding of the pull reader: plain runs taken whole, escapes,
// surrogate pairs and UTF-8 checked byte by byte as they arrive.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>

#include "base/utf16.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_string.h"

namespace kld::engine {

namespace {

using K = JsonError::Kind;

// The byte an escape of one character stands for, 0 for any other escape.
constexpr char simple_escape(std::uint8_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The end of the bytes from p that stand for themselves: sixteen at a time
// while all of them are printable ASCII but the two marks.
const std::uint8_t* plain_end(const std::uint8_t* p, const std::uint8_t* lim) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i solidus = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (lim - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, those at or above 0x80 fall below 0x20 too.
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, solidus)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < lim && JSON_PLAIN_BYTES[*p]) ++p;
  return p;
}

}  // namespace

std::expected<std::string_view, JsonError> JsonReader::read_string_view() {
  // The caller peeked the quotation mark.
  ++cur_;
  const std::uint8_t* start = cur_;
  const std::uint8_t* p = cur_;
  p = plain_end(p, lim_);
  if (p < lim_ && *p == '"') {
    cur_ = p + 1;
    return std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p - start));
  }
  scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  // One-character escapes and the plain runs between them are decoded here
  // while they lie in the bytes at hand; anything else goes on in the slow
  // path from the byte this stopped at.
  while (p + 1 < lim_ && *p == '\\') {
    const char plain = simple_escape(p[1]);
    if (plain == 0) break;
    scratch_.push_back(plain);
    p += 2;
    const std::uint8_t* run = p;
    p = plain_end(p, lim_);
    scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p < lim_ && *p == '"') {
      cur_ = p + 1;
      return std::string_view(scratch_);
    }
  }
  cur_ = p;
  auto r = string_slow<true>(&scratch_);
  if (!r) return std::unexpected(r.error());
  return std::string_view(scratch_);
}

std::expected<std::string_view, JsonError> JsonReader::read_string_prefix(std::size_t max_bytes,
                                                                          bool& whole) {
  // The caller peeked the quotation mark.
  const std::uint8_t* start = cur_ + 1;
  const std::uint8_t* p = plain_end(start, lim_);
  std::string_view text;
  if (p < lim_ && *p == '"') {
    cur_ = p + 1;
    text =
        std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  } else {
    cur_ = start;
    scratch_.clear();
    auto r = string_slow<true>(&scratch_, max_bytes);
    if (!r) return std::unexpected(r.error());
    text = scratch_;
  }
  whole = text.size() <= max_bytes;
  if (whole) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::expected<void, JsonError> JsonReader::read_string(std::string& out) {
  auto v = read_string_view();
  if (!v) return std::unexpected(v.error());
  out.assign(v->data(), v->size());
  return {};
}

std::expected<void, JsonError> JsonReader::skip_string() {
  ++cur_;
  return string_slow<false>(nullptr);
}

template <bool Store>
std::expected<void, JsonError> JsonReader::string_slow(std::string* out, std::size_t max_bytes) {
  for (;;) {
    if constexpr (Store) {
      if (out->size() > max_bytes) return string_slow<false>(nullptr);
    }
    if (cur_ == lim_) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(error(K::EofString));
      if (cur_ == lim_)
        return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
    }
    const std::uint8_t* p = cur_;
    p = plain_end(p, lim_);
    if constexpr (Store) {
      // One byte past the cap is kept, so the caller sees that there was more.
      const std::size_t left = max_bytes - out->size();
      const std::size_t room = left == SIZE_MAX ? left : left + 1;
      out->append(reinterpret_cast<const char*>(cur_),
                  std::min(static_cast<std::size_t>(p - cur_), room));
    }
    cur_ = p;
    if (p == lim_) continue;
    const std::uint8_t c = *cur_++;
    if (c == '"') return {};
    if (c == '\\') {
      auto r = read_escape(Store ? out : nullptr);
      if (!r) return r;
    } else if (c < 0x20) {
      return std::unexpected(error(K::ControlCharacter));
    } else {
      auto r = read_utf8_tail(c, Store ? out : nullptr);
      if (!r) return r;
    }
  }
}

std::expected<void, JsonError> JsonReader::read_utf8_tail(std::uint8_t lead, std::string* out) {
  const Utf8Lead rule = utf8_lead(lead);
  if (rule.tail == 0) return std::unexpected(error(K::InvalidUtf8));
  const int need = rule.tail;
  std::uint8_t lo = rule.lo, hi = rule.hi;
  char bytes[4] = {static_cast<char>(lead)};
  for (int i = 1; i <= need; ++i) {
    auto c = peek_raw();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(error(K::EofString));
    const auto b = static_cast<std::uint8_t>(*c);
    if (b < lo || b > hi) return std::unexpected(fail_take(K::InvalidUtf8));
    lo = 0x80;
    hi = 0xBF;
    bytes[i] = static_cast<char>(b);
    ++cur_;
  }
  if (out != nullptr) out->append(bytes, static_cast<std::size_t>(need + 1));
  return {};
}

std::expected<std::uint32_t, JsonError> JsonReader::read_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = peek_raw();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(error(K::EofString));
    const int h = hex_digit_value(*c);
    if (h < 0) return std::unexpected(fail_take(K::InvalidEscape));
    ++cur_;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

std::expected<void, JsonError> JsonReader::read_escape(std::string* out) {
  auto c = peek_raw();
  if (!c) return std::unexpected(c.error());
  if (*c < 0) return std::unexpected(error(K::EofString));
  ++cur_;
  if (const char plain = simple_escape(static_cast<std::uint8_t>(*c)); plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return {};
  }
  if (*c != 'u') return std::unexpected(error(K::InvalidEscape));
  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  std::uint32_t cp = *unit;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(K::LoneSurrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed by the escape of a low one.
    for (char want : {'\\', 'u'}) {
      auto n = peek_raw();
      if (!n) return std::unexpected(n.error());
      if (*n < 0) return std::unexpected(error(K::EofString));
      if (*n != want) return std::unexpected(fail_take(K::LoneSurrogate));
      ++cur_;
    }
    auto low = read_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error(K::LoneSurrogate));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  if (out != nullptr) kld::base::append_utf8(*out, static_cast<char32_t>(cp));
  return {};
}

}  // namespace kld::engine
