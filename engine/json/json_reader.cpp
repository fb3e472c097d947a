/*
 * Pulls JSON values out of a window of bytes, cur_ to lim_, which refill replaces with the next
 * chunk of the source. Callers open an object or array, then alternate next_key or next_element
 * with reading one value until the container reports its end. Fast paths work inside the window;
 * slower ones step over chunk borders. Error positions come from the bytes consumed so far, so
 * whether a byte is taken before the error is built decides the column. A key view may point into
 * the window and must be used before the next read.
 */
#include "engine/json/json_reader.h"

#include <cstring>
#include <optional>

#include "base/checked.h"

namespace kld::engine {

namespace {

using K = JsonError::Kind;

// The most bytes asked of the source at once.
constexpr std::size_t CHUNK = 64 * 1024;

// Takes an int so that the -1 peek returns at the end of input can be passed in; it counts as no
// digit.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Enough of a found text for its quote, which shows 64 characters of at most
// four bytes each, to tell that it was cut.
constexpr std::size_t FOUND_TEXT_BYTES = 1024;

}  // namespace

// The window starts out empty, so the first peek goes to refill.
JsonReader::JsonReader(JsonByteSource& source, std::uint32_t max_depth)
    : source_(&source), max_depth_(max_depth) {
  number_.reserve(64);
}

// The text is not copied and must outlive the reader. source_ stays null, which makes refill
// report the end once the text is used up.
JsonReader::JsonReader(std::string_view text, std::uint32_t max_depth) : max_depth_(max_depth) {
  cur_ = reinterpret_cast<const std::uint8_t*>(text.data());
  end_ = lim_ = cur_ + text.size();
  end_pos_ = text.size();
}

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

JsonError JsonReader::error(JsonError::Kind kind) const {
  JsonError e = JsonError::syntax(kind);
  e.at(where());
  return e;
}

JsonError JsonReader::located(JsonError e) const {
  e.at(where());
  return e;
}

JsonError JsonReader::fail_take(JsonError::Kind kind) {
  // Nothing is taken at the end of the window, so cur_ never passes lim_.
  if (cur_ < lim_) ++cur_;
  return error(kind);
}

void JsonReader::arm_bound(std::uint64_t length) {
  const std::uint64_t pos = position();
  const std::uint64_t end = kld::base::saturating_add(pos, length);
  bound_ = end;
  // The source learns the bound for chunks still to come; lim_ below enforces it on bytes already
  // fetched.
  if (source_ != nullptr) source_->set_bound(end);
  const auto avail = static_cast<std::uint64_t>(end_ - cur_);
  // With 50 bytes at hand and a length of 20, lim_ lands 20 bytes ahead. Comparing distances
  // avoids forming a pointer past the buffer.
  lim_ = (end - pos < avail) ? cur_ + (end - pos) : end_;
}

void JsonReader::disarm_bound() {
  bound_.reset();
  if (source_ != nullptr) source_->set_bound(std::nullopt);
  lim_ = end_;
}

// Call this only with the window used up (cur_ == lim_), since cur_ is replaced and unread bytes
// would be lost.
std::expected<bool, JsonError> JsonReader::refill() {
  if (lim_ < end_) {
    // The bound falls inside the bytes at hand.
    return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
  }
  if (source_ == nullptr) return false;
  // A running capture must save its part of this chunk now, because the next call to the source
  // ends the validity of these bytes.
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
  // A bound at 100 with a chunk ending at 130 leaves the last 30 bytes out of reach. If the bound
  // lies at or before the chunk's start, the window is empty although bytes arrived.
  if (bound_ && *bound_ < end_pos_) {
    const std::uint64_t over = end_pos_ - *bound_;
    lim_ = over >= chunk->size() ? cur_ : end_ - over;
  }
  return !chunk->empty();
}

// Unlike peek this skips no whitespace, so a literal broken by a space is rejected.
std::expected<int, JsonError> JsonReader::peek_raw() {
  if (cur_ < lim_) return *cur_;
  auto more = refill();
  if (!more) return std::unexpected(more.error());
  if (!*more) return -1;
  // refill reported bytes, yet the bound hides all of them; reading *cur_ would go past it.
  if (cur_ == lim_) return std::unexpected(JsonError::stream(CacheStreamError::field_too_large()));
  return *cur_;
}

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
        // Set after the newline is taken, so that columns count from the first byte of the new
        // line.
        line_start_ = position();
      } else {
        // Other control bytes are not JSON whitespace; they go to the caller, which rejects them
        // as an unexpected byte.
        return c;
      }
    }
    auto more = refill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return -1;
  }
}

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
  // Checked before counting: with a limit of 127, the 127th open container passes and the 128th
  // fails with its bracket taken.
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

std::expected<std::optional<std::string_view>, JsonError> JsonReader::next_key_slow(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  // Tested before any separator, so this closes an empty object as well as one with members. A '}'
  // after a comma is caught further down as a trailing comma.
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
    if (*c == '}') return std::unexpected(fail_take(K::TrailingComma));
  }
  first = false;
  if (*c == -1) return std::unexpected(error(K::EofObject));
  if (*c != '"') return std::unexpected(fail_take(K::KeyMustBeString));
  bool whole = true;
  // A key cut by the cap is handed out like any other; `whole` is not passed on.
  auto key = key_cap_ == SIZE_MAX ? read_string_view() : read_string_prefix(key_cap_, whole);
  if (!key) return std::unexpected(key.error());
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
    // After a comma a value is due, so the end here is reported as a missing value, not as an
    // unclosed list.
    if (*c == -1) return std::unexpected(error(K::EofValue));
  }
  first = false;
  return true;
}

// ---------------------------------------------------------------------------
// Literals

std::expected<void, JsonError> JsonReader::expect_literal(std::string_view word) {
  if (static_cast<std::size_t>(lim_ - cur_) >= word.size() &&
      json_same_bytes(cur_, word.data(), word.size())) {
    cur_ += word.size();
    return {};
  }
  // The word may straddle two chunks, so each byte is fetched on its own. A mismatch takes the
  // offending byte, which puts the column on it.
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
  // The common case: the literal at hand, no space before it.
  const auto avail = lim_ - cur_;
  if (avail >= 4 && json_same_bytes(cur_, "true", 4)) {
    cur_ += 4;
    return true;
  }
  if (avail >= 5 && json_same_bytes(cur_, "false", 5)) {
    cur_ += 5;
    return false;
  }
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

std::expected<void, JsonError> JsonReader::read_null_slow() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != 'n') return std::unexpected(type_error("unit"));
  return expect_literal("null");
}

// ---------------------------------------------------------------------------
// Skipping, capturing, the end

std::expected<void, JsonError> JsonReader::skip_value() {
  // The walk uses this stack instead of recursion and is done when the size is back at base. For
  // [1,{}] it pushes A, turns it to a after the first element, pushes O for the object, pops it at
  // its end, then pops a.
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
        // The number is read in full, so a malformed one fails the skip too.
        auto r = read_number();
        if (!r) return std::unexpected(r.error());
        break;
      }
    }
    // Close what can be closed, then go on with the next member or element.
    for (;;) {
      if (skip_stack_.size() == base) return {};
      char& top = skip_stack_.back();
      // next_key and next_element get a copy of the flag; the lower-case letter stored afterwards
      // is what remembers that a member was seen.
      bool first = top == 'O' || top == 'A';
      if (top == 'O' || top == 'o') {
        auto key = next_key(first);
        if (!key) {
          skip_stack_.resize(base);
          return std::unexpected(key.error());
        }
        if (!*key) {
          skip_stack_.pop_back();
          // The container just closed was itself a value, so its parent is asked for the next
          // member.
          continue;
        }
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

std::expected<JsonPosition, JsonError> JsonReader::capture_value(std::string& out) {
  out.clear();
  // Skips the leading whitespace before the capture starts, so neither the text nor the start
  // position includes it.
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  const JsonPosition start = where();
  capture_ = &out;
  capture_from_ = cur_;
  auto r = skip_value();
  // refill has already appended the parts from earlier chunks; this adds the rest, up to the
  // value's end. On failure `out` may hold a partial text.
  if (r) {
    out.append(reinterpret_cast<const char*>(capture_from_),
               static_cast<std::size_t>(cur_ - capture_from_));
  }
  // Cleared on failure too, or later refills would keep appending to the caller's string.
  capture_ = nullptr;
  if (!r) return std::unexpected(r.error());
  return start;
}

std::expected<void, JsonError> JsonReader::finish() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != -1) return std::unexpected(fail_take(K::TrailingCharacters));
  return {};
}

// The value is consumed before located() runs, so the position is just after it. For a map or
// sequence only the opening bracket is taken and depth_ stays as it was.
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
      // Only the first characters are shown, so a huge text is not kept.
      bool whole = true;
      auto s = read_string_prefix(FOUND_TEXT_BYTES, whole);
      if (!s) return s.error();
      return located(JsonError::invalid_type(
          "string " + (json_quotes_ ? quote_json_for_error(*s) : quote_for_error(*s)), expected));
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
      // A byte that starts no JSON value is a syntax error, not a type error.
      if (*c != '-' && !is_digit(*c)) return fail_take(K::ExpectedValue);
      auto n = read_number();
      if (!n) return n.error();
      return located(JsonError::invalid_type(describe_number(*n), expected));
    }
  }
}

}  // namespace kld::engine
