/*
 * Pulls tokens and values out of JSON text, held whole in memory or fetched chunk by chunk from a
 * byte source. Everything reads through the window from cur_ to lim_; when it runs dry, refill()
 * swaps in the next chunk, so views into the old one go stale. Typed readers peek past whitespace,
 * check the first byte and then consume the value, while begin_object() and begin_array() are
 * followed by next_key() or next_element() until those report the end. skip_value() and
 * capture_value() run over whole values on the same primitives. An armed byte bound shortens the
 * window, and running into it is a stream error, not an end of input. Syntax and type errors carry
 * the line and column reached when they are made.
 */
#include "engine/records/json_reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "base/checked.h"
#include "base/utf16.h"
#include "engine/records/json_writer.h"

namespace kld::engine {

namespace {

using K = JsonError::Kind;

// The most bytes asked of the source at once.
constexpr std::size_t CHUNK = 64 * 1024;

// Bytes that stand for themselves inside a string: printable ASCII but the
// quotation mark and the reverse solidus.
constexpr std::array<bool, 256> PLAIN = [] {
  // The table is true for 0x20 to 0x7F apart from the two exceptions. Control characters and bytes
  // from 0x80 up stay false, so the scanning loops stop there and leave them to string_slow().
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Takes an int so that the -1 which peeks return at the end of input can be tested directly; it is
// simply not a digit.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a byte that is no hex digit, the end marker -1 included.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer read whole; none for a negative one below the i64 range, and
// for -0: both are read as floats.
std::optional<JsonNumber> integer_number(bool neg, std::uint64_t magnitude) {
  // f is filled beside the exact integer, so it may be rounded: magnitudes above 2^53 do not all
  // fit a double.
  JsonNumber r;
  if (!neg) {
    r.cls = JsonNumber::Class::PosInt;
    r.u = magnitude;
    r.f = static_cast<double>(magnitude);
    return r;
  }
  // Returning none for zero lets "-0" keep its sign, since a signed integer has no negative zero.
  if (magnitude == 0 || magnitude > 9'223'372'036'854'775'808ULL) return std::nullopt;
  r.cls = JsonNumber::Class::NegInt;
  // 2^63 has no positive i64 counterpart, so it cannot be cast and then negated like the rest; the
  // minimum is named outright.
  r.i = magnitude == 9'223'372'036'854'775'808ULL ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
  r.f = -static_cast<double>(magnitude);
  return r;
}

// Decimal exponent of the first significant digit of a JSON number text, for
// telling an overflow from an underflow.
std::int64_t magnitude_exponent(std::string_view t) {
  // Two examples: "123e400" has three integer digits and gives 3 - 1 + 400 = 402; "0.00012e-400"
  // has three leading zeros after the point and gives -400 - 3 - 1 = -404. Only the sign of the
  // result matters to number_slow().
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::int64_t int_digits = 0;
  bool seen_nonzero = false;
  std::int64_t lead_frac_zeros = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    // Leading zeros do not count, so the "0" of "0.5" leaves int_digits at 0 and the fraction
    // decides the exponent.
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
      // Digits stop being added once exp reaches 1'000'000'000, so an exponent of any length stays
      // far inside 64 bits and keeps its sign.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (int_digits > 0) return int_digits - 1 + exp;
  return exp - lead_frac_zeros - 1;
}

}  // namespace

JsonReader::JsonReader(JsonByteSource& source, std::uint32_t max_depth)
    : source_(&source), max_depth_(max_depth) {
  number_.reserve(64);
}

// The text is not copied: the window points into the caller's memory, which must outlive the
// reader and the views it hands out.
JsonReader::JsonReader(std::string_view text, std::uint32_t max_depth) : max_depth_(max_depth) {
  cur_ = reinterpret_cast<const std::uint8_t*>(text.data());
  end_ = lim_ = cur_ + text.size();
  end_pos_ = text.size();
}

// Reads a piece of a larger document, for instance one cut out by capture_value(): origin is where
// the piece began, and depth counts the containers already open around it, so the nesting limit
// covers both together.
JsonReader::JsonReader(std::string_view text, JsonPosition origin, std::uint32_t depth,
                       std::uint32_t max_depth)
    : JsonReader(text, max_depth) {
  origin_ = origin;
  depth_ = depth;
}

JsonPosition JsonReader::where() const {
  const std::uint64_t column = position() - line_start_;
  if (line_ == 1) return {origin_.line, origin_.column + column};
  return {origin_.line + line_ - 1, column};
}

// Marks the place after the last byte consumed. Use it when the offending byte is already taken or
// there is none, and fail_take() when it is still unread.
JsonError JsonReader::error(JsonError::Kind kind) const {
  JsonError e = JsonError::syntax(kind);
  e.at(where());
  return e;
}

JsonError JsonReader::located(JsonError e) const {
  e.at(where());
  return e;
}

// Consumes the offending byte first so that the reported column counts it. At the end of the
// window there is nothing to take and the position stays.
JsonError JsonReader::fail_take(JsonError::Kind kind) {
  if (cur_ < lim_) ++cur_;
  return error(kind);
}

// Allows length more bytes from the current position. With 100 bytes at hand and a length of 30,
// lim_ becomes cur_ + 30; with a length of 500, lim_ stays at end_ and refill() applies the bound
// to later chunks.
void JsonReader::arm_bound(std::uint64_t length) {
  const std::uint64_t pos = position();
  // Saturates so that a huge length means no effective bound and does not wrap to a place before
  // pos.
  const std::uint64_t end = kld::base::saturating_add(pos, length);
  bound_ = end;
  if (source_ != nullptr) source_->set_bound(end);
  const auto avail = static_cast<std::uint64_t>(end_ - cur_);
  lim_ = (end - pos < avail) ? cur_ + (end - pos) : end_;
}

// Bytes past the old bound that were already fetched become readable again, because lim_ goes back
// to end_.
void JsonReader::disarm_bound() {
  bound_.reset();
  if (source_ != nullptr) source_->set_bound(std::nullopt);
  lim_ = end_;
}

// Call only with the window used up, as the unread bytes would otherwise be dropped. Returns false
// at the end of input. True does not promise a readable byte, since the bound may lie right at the
// start of the new chunk.
std::expected<bool, JsonError> JsonReader::refill() {
  if (lim_ < end_) {
    // The bound falls inside the bytes at hand.
    return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
  }
  // Without a source the whole text was in the window from the start, so an empty window is the
  // end.
  if (source_ == nullptr) return false;
  // The chunk is about to be replaced, so the part of a captured value that lies in it is saved
  // first; capture_from_ then restarts at the new chunk.
  if (capture_ != nullptr) {
    capture_->append(reinterpret_cast<const char*>(capture_from_),
                     static_cast<std::size_t>(end_ - capture_from_));
  }
  auto chunk = source_->next(CHUNK);
  if (!chunk) return std::unexpected(JsonError::stream(chunk.error()));
  cur_ = chunk->data();
  end_ = lim_ = cur_ + chunk->size();
  end_pos_ += chunk->size();
  capture_from_ = cur_;
  // Example: 50 new bytes bring end_pos_ to 130 with the bound at 100, so over is 30 and the first
  // 20 bytes are readable. When the bound lies at or before the chunk's start, none are.
  if (bound_ && *bound_ < end_pos_) {
    const std::uint64_t over = end_pos_ - *bound_;
    lim_ = over >= chunk->size() ? cur_ : end_ - over;
  }
  return !chunk->empty();
}

// Looks at the next byte without skipping whitespace, as needed inside strings, literals and
// numbers. Returns -1 at the end of input and consumes nothing.
std::expected<int, JsonError> JsonReader::peek_raw() {
  if (cur_ < lim_) return *cur_;
  auto more = refill();
  if (!more) return std::unexpected(more.error());
  if (!*more) return -1;
  // Bytes did arrive but all lie past the bound, so there is no byte to return and this is not the
  // end of input.
  if (cur_ == lim_) return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
  return *cur_;
}

// Returns the next byte that is not whitespace and leaves it unread, or -1 at the end. If a refill
// leaves the window empty because of the bound, the next turn calls refill() again, which reports
// the error.
std::expected<int, JsonError> JsonReader::peek_slow() {
  for (;;) {
    while (cur_ < lim_) {
      const std::uint8_t c = *cur_;
      if (c > ' ') return c;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++cur_;
      } else if (c == '\n') {
        ++cur_;
        ++line_;
        // Must follow the step over the newline, so that the first byte of the new line, once
        // consumed, gives column 1.
        line_start_ = position();
      } else {
        // Other control characters are not JSON whitespace and go back to the caller, which
        // rejects them as it would any unexpected byte.
        return c;
      }
    }
    auto more = refill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return -1;
  }
}

// Classifies by first byte only and consumes nothing but whitespace: 't' gives True even if the
// word turns out to be "trap", which shows when the value is read.
std::expected<JsonToken, JsonError> JsonReader::peek_token() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  switch (*c) {
    case -1:
      return JsonToken::End;
    case '{':
      return JsonToken::Object;
    case '[':
      return JsonToken::Array;
    case '"':
      return JsonToken::String;
    case 't':
      return JsonToken::True;
    case 'f':
      return JsonToken::False;
    case 'n':
      return JsonToken::Null;
    default:
      if (*c == '-' || is_digit(*c)) return JsonToken::Number;
      return JsonToken::Other;
  }
}

std::expected<void, JsonError> JsonReader::enter() {
  // With a limit of 2, "[[" raises depth_ to 2 and a third bracket fails here. The matching
  // decrements are in next_key_slow() and next_element(), where the closing bracket is taken.
  if (depth_ >= max_depth_) return std::unexpected(fail_take(K::RecursionLimit));
  ++depth_;
  ++cur_;
  return {};
}

std::expected<void, JsonError> JsonReader::begin_object() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return std::unexpected(type_error("a map"));
  return enter();
}

std::expected<void, JsonError> JsonReader::begin_array() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != '[') return std::unexpected(type_error("a sequence"));
  return enter();
}

// Steps to the next member and leaves the cursor after its colon; an empty optional means the
// closing brace was taken. first starts as true for each object and is cleared here. The key is a
// view good only until the next read.
std::expected<std::optional<std::string_view>, JsonError> JsonReader::next_key_slow(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c == '}') {
    ++cur_;
    --depth_;
    return std::optional<std::string_view>{};
  }
  if (!first) {
    if (*c == -1) return std::unexpected(error(K::EofObject));
    if (*c != ',') return std::unexpected(fail_take(K::ExpectedObjectCommaOrEnd));
    ++cur_;
    c = peek();
    if (!c) return std::unexpected(c.error());
    // The brace test at the top has already accepted a proper close, so a brace seen here follows
    // a comma, as in {"a":1,}.
    if (*c == '}') return std::unexpected(fail_take(K::TrailingComma));
  }
  first = false;
  if (*c == -1) return std::unexpected(error(K::EofObject));
  if (*c != '"') return std::unexpected(fail_take(K::KeyMustBeString));
  auto key = read_string_view();
  if (!key) return std::unexpected(key.error());
  // Common case: the colon directly follows the key, nothing is fetched and the view can be
  // returned without a copy.
  if (cur_ < lim_ && *cur_ == ':') {
    ++cur_;
    return std::optional<std::string_view>{*key};
  }
  // The separator is further on and fetching it may replace the buffer the
  // key points into.
  key_scratch_.assign(key->data(), key->size());
  c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c == -1) return std::unexpected(error(K::EofObject));
  if (*c != ':') return std::unexpected(fail_take(K::ExpectedColon));
  ++cur_;
  return std::optional<std::string_view>{std::string_view(key_scratch_)};
}

// Leaves the cursor on the first byte of the element, or returns false once the closing bracket is
// taken. The caller must consume the element before calling again, and first must start as true
// for each array.
std::expected<bool, JsonError> JsonReader::next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c == ']') {
    ++cur_;
    --depth_;
    return false;
  }
  if (*c == -1) return std::unexpected(error(K::EofList));
  if (!first) {
    if (*c != ',') return std::unexpected(fail_take(K::ExpectedListCommaOrEnd));
    ++cur_;
    c = peek();
    if (!c) return std::unexpected(c.error());
    if (*c == ']') return std::unexpected(fail_take(K::TrailingComma));
    // Input ending after a comma is missing a value, unlike input ending where a comma or bracket
    // could stand, which is reported as EofList.
    if (*c == -1) return std::unexpected(error(K::EofValue));
  }
  first = false;
  return true;
}

// ---------------------------------------------------------------------------
// Strings

std::expected<std::string_view, JsonError> JsonReader::read_string_view() {
  // The caller peeked the quotation mark.
  ++cur_;
  const std::uint8_t* start = cur_;
  const std::uint8_t* p = cur_;
  while (p < lim_ && PLAIN[*p]) ++p;
  if (p < lim_ && *p == '"') {
    cur_ = p + 1;
    return std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p - start));
  }
  // Keeps the plain part already scanned, so string_slow() carries on from the byte that stopped
  // the scan and appends to it.
  scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  cur_ = p;
  auto r = string_slow<true>(&scratch_);
  if (!r) return std::unexpected(r.error());
  return std::string_view(scratch_);
}

std::expected<void, JsonError> JsonReader::read_string(std::string& out) {
  auto v = read_string_view();
  if (!v) return std::unexpected(v.error());
  out.assign(v->data(), v->size());
  return {};
}

// Starts at the quotation mark like read_string_view(), and checks escapes and UTF-8 just as
// strictly, but stores nothing.
std::expected<void, JsonError> JsonReader::skip_string() {
  ++cur_;
  return string_slow<false>(nullptr);
}

// Consumes the rest of a string through its closing quote, starting at any character boundary.
// Runs of plain bytes are appended in one go and each other byte is handled singly, with refills
// in between.
template <bool Store>
std::expected<void, JsonError> JsonReader::string_slow(std::string* out) {
  for (;;) {
    if (cur_ == lim_) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(error(K::EofString));
      // The refill brought bytes, but the bound shuts them out; going round again without this
      // test would find no byte to examine.
      if (cur_ == lim_)
        return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
    }
    const std::uint8_t* p = cur_;
    while (p < lim_ && PLAIN[*p]) ++p;
    if constexpr (Store) {
      out->append(reinterpret_cast<const char*>(cur_), static_cast<std::size_t>(p - cur_));
    }
    cur_ = p;
    if (p == lim_) continue;
    const std::uint8_t c = *cur_++;
    if (c == '"') return {};
    if (c == '\\') {
      auto r = read_escape(Store ? out : nullptr);
      if (!r) return r;
    } else if (c < 0x20) {
      // The byte was taken above, so error() already counts it in the column; fail_take() would
      // swallow one more.
      return std::unexpected(error(K::ControlCharacter));
    } else {
      auto r = read_utf8_tail(c, Store ? out : nullptr);
      if (!r) return r;
    }
  }
}

// Checks the bytes after a lead that is already consumed. The range of the first continuation byte
// is narrowed for some leads: 0xE0 and 0xF0 need a higher start to rule out overlong forms, and
// 0xF4 a lower end to stay within U+10FFFF.
std::expected<void, JsonError> JsonReader::read_utf8_tail(std::uint8_t lead, std::string* out) {
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return std::unexpected(error(K::InvalidUtf8));
  }
  // The sequence may straddle two chunks, so it is gathered here and appended only once it is
  // complete and valid.
  char bytes[4] = {static_cast<char>(lead)};
  for (int i = 1; i <= need; ++i) {
    auto c = peek_raw();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(error(K::EofString));
    const auto b = static_cast<std::uint8_t>(*c);
    if (b < lo || b > hi) return std::unexpected(fail_take(K::InvalidUtf8));
    // Only the first continuation byte has a special range; the rest use the full 0x80 to 0xBF.
    lo = 0x80;
    hi = 0xBF;
    bytes[i] = static_cast<char>(b);
    ++cur_;
  }
  if (out != nullptr) out->append(bytes, static_cast<std::size_t>(need + 1));
  return {};
}

// Reads exactly four digits in either case, first digit highest: "00e9" gives 14 * 16 + 9 = 233.
// The digits may be split between chunks.
std::expected<std::uint32_t, JsonError> JsonReader::read_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = peek_raw();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(error(K::EofString));
    const int h = hex_value(*c);
    if (h < 0) return std::unexpected(fail_take(K::InvalidEscape));
    ++cur_;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

// Decodes one escape whose reverse solidus is already consumed. A null out still runs the checks,
// which is how skipped strings are validated.
std::expected<void, JsonError> JsonReader::read_escape(std::string* out) {
  auto c = peek_raw();
  if (!c) return std::unexpected(c.error());
  if (*c < 0) return std::unexpected(error(K::EofString));
  ++cur_;
  char plain = 0;
  switch (*c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      auto unit = read_hex4();
      if (!unit) return std::unexpected(unit.error());
      std::uint32_t cp = *unit;
      // A low surrogate can only be the second half of a pair, so meeting one first is an error.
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
        // Joins the ten low bits of both halves: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      if (out != nullptr) kld::base::append_utf8(*out, static_cast<char32_t>(cp));
      return {};
    }
    default:
      return std::unexpected(error(K::InvalidEscape));
  }
  if (out != nullptr) out->push_back(plain);
  return {};
}

// ---------------------------------------------------------------------------
// Literals and numbers

std::expected<void, JsonError> JsonReader::expect_literal(std::string_view word) {
  // When the whole word is in the window one comparison settles it. Otherwise nothing has been
  // consumed, and the loop starts again from the first letter, crossing chunks and finding the
  // exact byte that differs.
  if (static_cast<std::size_t>(lim_ - cur_) >= word.size() &&
      std::memcmp(cur_, word.data(), word.size()) == 0) {
    cur_ += word.size();
    return {};
  }
  for (char want : word) {
    auto c = peek_raw();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(error(K::EofValue));
    if (*c != static_cast<unsigned char>(want)) return std::unexpected(fail_take(K::ExpectedIdent));
    ++cur_;
  }
  return {};
}

std::expected<bool, JsonError> JsonReader::read_bool() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c == 't') {
    auto r = expect_literal("true");
    if (!r) return std::unexpected(r.error());
    return true;
  }
  if (*c == 'f') {
    auto r = expect_literal("false");
    if (!r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(type_error("a boolean"));
}

std::expected<void, JsonError> JsonReader::read_null() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != 'n') return std::unexpected(type_error("unit"));
  return expect_literal("null");
}

// Expects the cursor on the first byte of the number, with whitespace already skipped. cur_ moves
// only on success, so number_slow() can start over from the same byte.
std::expected<JsonNumber, JsonError> JsonReader::read_number() {
  // Fast path: an integer that ends inside the bytes at hand.
  const std::uint8_t* p = cur_;
  const bool neg = p < lim_ && *p == '-';
  if (neg) ++p;
  const std::uint8_t* digits = p;
  while (p < lim_ && is_digit(*p)) ++p;
  // A run that reaches lim_ may go on in the next chunk, so it is not taken as complete.
  // Fractions, exponents and leading zeros such as "012" are left to number_slow(), which parses
  // or rejects them.
  if (p < lim_ && p != digits && *p != '.' && *p != 'e' && *p != 'E' &&
      !(*digits == '0' && p - digits > 1)) {
    const auto n = static_cast<std::size_t>(p - digits);
    // Nineteen digits are at most 10^19 - 1, which fits 64 bits, so the sum needs no overflow
    // check.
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

// Checks the JSON grammar byte by byte across chunks and copies the text into number_, because the
// final conversion needs it in one piece. Integers that fit stay exact; everything else becomes a
// double.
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
    // A zero must stand alone before the point or exponent, so "01" is refused at the "1".
    if (is_digit(*c)) return std::unexpected(fail_take(K::InvalidNumber));
  } else {
    while (is_digit(*c)) {
      const auto d = static_cast<std::uint64_t>(*c - '0');
      if (!overflow) {
        // Tests before multiplying, so acc never wraps. With acc at 1844674407370955161 a next
        // digit of 5 still fits and gives the largest 64-bit value, while 6 sets overflow.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          acc = acc * 10 + d;
        }
      }
      // Digits go on being collected after an overflow, as the number is then converted to a
      // double from its full text.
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
  JsonNumber r;
  r.cls = JsonNumber::Class::Float;
  const char* first = number_.data();
  const char* last = first + number_.size();
  auto [ptr, ec] = std::from_chars(first, last, r.f);
  if (ec == std::errc::result_out_of_range) {
    // The conversion reports too large and too small alike. "1e400" has exponent 400 and is an
    // error; "-1e-400" has -400 and becomes -0.0.
    if (magnitude_exponent(number_) >= 0) return std::unexpected(error(K::NumberOutOfRange));
    r.f = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::unexpected(error(K::InvalidNumber));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Skipping, capturing, the end

std::expected<void, JsonError> JsonReader::skip_value() {
  const std::size_t base = skip_stack_.size();
  // Each open container is one byte: 'O'/'A' before its first member, 'o'/'a'
  // after it.
  for (;;) {
    auto c = peek();
    if (!c) return std::unexpected(c.error());
    switch (*c) {
      case '{': {
        auto r = enter();
        if (!r) return r;
        skip_stack_.push_back('O');
        break;
      }
      case '[': {
        auto r = enter();
        if (!r) return r;
        skip_stack_.push_back('A');
        break;
      }
      case '"': {
        auto r = skip_string();
        if (!r) return r;
        break;
      }
      case 't': {
        auto r = expect_literal("true");
        if (!r) return r;
        break;
      }
      case 'f': {
        auto r = expect_literal("false");
        if (!r) return r;
        break;
      }
      case 'n': {
        auto r = expect_literal("null");
        if (!r) return r;
        break;
      }
      case -1:
        return std::unexpected(error(K::EofValue));
      default: {
        if (*c != '-' && !is_digit(*c)) return std::unexpected(fail_take(K::ExpectedValue));
        // Skipped numbers are fully converted, so one that is out of range, such as 1e400, fails
        // here too.
        auto r = read_number();
        if (!r) return std::unexpected(r.error());
        break;
      }
    }
    // Close what can be closed, then go on with the next member or element.
    for (;;) {
      // Back at the starting size, the value just read was the outermost one. For a lone scalar
      // this holds at once.
      if (skip_stack_.size() == base) return {};
      char& top = skip_stack_.back();
      bool first = top == 'O' || top == 'A';
      if (top == 'O' || top == 'o') {
        auto key = next_key(first);
        if (!key) {
          skip_stack_.resize(base);
          return std::unexpected(key.error());
        }
        if (!*key) {
          skip_stack_.pop_back();
          // The container just closed was itself a member or element, so the loop turns to the one
          // around it.
          continue;
        }
        // Records that a member has been seen, so the next round requires a comma before another
        // key.
        top = 'o';
      } else {
        auto more = next_element(first);
        if (!more) {
          skip_stack_.resize(base);
          return std::unexpected(more.error());
        }
        if (!*more) {
          skip_stack_.pop_back();
          continue;
        }
        top = 'a';
      }
      break;
    }
  }
}

// Copies the raw text of one value, inner whitespace and escapes unchanged, and returns where it
// starts so that errors from reading the copy can be placed in the whole document. On failure out
// may hold part of the value.
std::expected<JsonPosition, JsonError> JsonReader::capture_value(std::string& out) {
  out.clear();
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  // Taken after peek() has skipped leading whitespace, so that the position and capture_from_ both
  // mark the first byte of the value.
  const JsonPosition start = where();
  capture_ = &out;
  capture_from_ = cur_;
  auto r = skip_value();
  if (r) {
    // refill() has saved the earlier chunks; only the part in the current window is still to be
    // added.
    out.append(reinterpret_cast<const char*>(capture_from_),
               static_cast<std::size_t>(cur_ - capture_from_));
  }
  // Cleared on failure as well, or a later refill would go on appending to the caller's string.
  capture_ = nullptr;
  if (!r) return std::unexpected(r.error());
  return start;
}

// Call after the last value: only whitespace may remain. A bound still armed can turn trailing
// bytes into a stream error.
std::expected<void, JsonError> JsonReader::finish() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != -1) return std::unexpected(fail_take(K::TrailingCharacters));
  return {};
}

// Describes the value found in place of the expected one. Scalars are consumed first, so the
// position lies after them, and if one is malformed its own error is returned instead. For a map
// or sequence only the opening bracket is taken and depth_ is untouched, so reading cannot simply
// resume.
JsonError JsonReader::type_error(std::string_view expected) {
  auto c = peek();
  if (!c) return c.error();
  switch (*c) {
    case -1:
      return error(K::EofValue);
    case '{':
      ++cur_;
      return located(JsonError::invalid_type("map", expected));
    case '[':
      ++cur_;
      return located(JsonError::invalid_type("sequence", expected));
    case '"': {
      auto s = read_string_view();
      if (!s) return s.error();
      return located(JsonError::invalid_type("string " + quote_for_error(*s), expected));
    }
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return b.error();
      return located(JsonError::invalid_type(*b ? "boolean `true`" : "boolean `false`", expected));
    }
    case 'n': {
      auto r = expect_literal("null");
      if (!r) return r.error();
      return located(JsonError::invalid_type("null", expected));
    }
    default: {
      if (*c != '-' && !is_digit(*c)) return fail_take(K::ExpectedValue);
      auto n = read_number();
      if (!n) return n.error();
      return located(JsonError::invalid_type(describe_number(*n), expected));
    }
  }
}

}  // namespace kld::engine
