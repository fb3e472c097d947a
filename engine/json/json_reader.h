// A strict streaming JSON pull reader. It reads from a byte source (the
// session cache file through its bounded reader) or from a text in memory,
// tracks line and column for its errors, and limits nesting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_error.h"
#include "engine/json/json_io.h"
#include "engine/json/json_number.h"
#include "engine/json/json_string.h"

namespace kld::engine {

enum class JsonToken : std::uint8_t {
  Object,
  Array,
  String,
  Number,
  True,
  False,
  Null,
  End,
  Other
};

class JsonReader {
 public:
  // Arrays and objects may nest this deep, counting the outermost value.
  static constexpr std::uint32_t MAX_DEPTH = 127;

  explicit JsonReader(JsonByteSource& source, std::uint32_t max_depth = MAX_DEPTH);
  explicit JsonReader(std::string_view text, std::uint32_t max_depth = MAX_DEPTH);
  // A reader over a value held earlier: positions continue from `origin` and
  // nesting from `depth`.
  JsonReader(std::string_view text, JsonPosition origin, std::uint32_t depth,
             std::uint32_t max_depth);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Bytes consumed so far.
  std::uint64_t position() const { return end_pos_ - static_cast<std::uint64_t>(end_ - cur_); }
  JsonPosition where() const;
  std::uint32_t depth() const { return depth_; }

  // A bound `length` bytes after the current position (saturating): reading
  // at or past it fails with "Cache record or header field exceeds size limit".
  void arm_bound(std::uint64_t length);
  void disarm_bound();

  // Skips whitespace; the next byte without taking it, or -1 at the end.
  std::expected<int, JsonError> peek() {
    // The common case: the next byte is at hand and not whitespace.
    if (lim_ > cur_ && *cur_ > ' ') return *cur_;
    return peek_slow();
  }
  std::expected<JsonToken, JsonError> peek_token();

  // '{' (one level deeper), then the keys one by one: each call takes the
  // separator, the key and its ':' and returns the decoded key (valid until
  // the next call), or none once the object has closed (one level up).
  // `first` starts true and is kept by the caller for this object.
  std::expected<void, JsonError> begin_object();
  std::expected<std::optional<std::string_view>, JsonError> next_key(bool& first) {
    // Compact text: `,"key":` (or `"key":` first) all in the bytes at hand.
    const std::uint8_t* p = cur_;
    if (p < lim_ && *p == (first ? '"' : ',')) {
      if (!first) ++p;
      if (p < lim_ && *p == '"') {
        const std::uint8_t* start = ++p;
        while (p < lim_ && json_plain_byte(*p)) ++p;
        if (p + 1 < lim_ && p[0] == '"' && p[1] == ':') {
          cur_ = p + 2;
          first = false;
          // Plain bytes are ASCII: a cut anywhere keeps the key UTF-8.
          const auto n = std::min(static_cast<std::size_t>(p - start), key_cap_);
          return std::optional<std::string_view>{
              std::string_view(reinterpret_cast<const char*>(start), n)};
        }
      }
    }
    return next_key_slow(first);
  }
  // The same for a key the caller expects: takes `,"key":` (or `"key":`
  // first) when the bytes at hand are exactly that, else takes nothing and
  // says no (next_key then reads whatever is there). `key` is plain ASCII.
  bool take_key(std::string_view key, bool& first) {
    const std::size_t n = key.size();
    const std::size_t lead = first ? 0 : 1;
    if (static_cast<std::size_t>(lim_ - cur_) < lead + n + 3) return false;
    const std::uint8_t* p = cur_ + lead;
    if ((!first && *cur_ != ',') || p[0] != '"' || p[n + 1] != '"' || p[n + 2] != ':') return false;
    if (!json_same_bytes(p + 1, key.data(), n)) return false;
    cur_ = p + n + 3;
    first = false;
    return true;
  }
  // '[' then, per element, whether one follows (separator taken).
  std::expected<void, JsonError> begin_array();
  std::expected<bool, JsonError> next_element(bool& first);

  // Values. A value of another JSON type is a type error naming `expected`
  // in the typed readers of json_values.h; these assume the type was peeked.
  std::expected<std::string_view, JsonError> read_string_view();
  // The same, keeping at most `max_bytes` of the decoded text (cut before a
  // UTF-8 lead byte): the whole string is read and checked, but a longer one
  // costs no more than its first bytes. `whole` says whether nothing was cut.
  std::expected<std::string_view, JsonError> read_string_prefix(std::size_t max_bytes, bool& whole);
  std::expected<void, JsonError> read_string(std::string& out);
  std::expected<JsonNumber, JsonError> read_number();
  std::expected<bool, JsonError> read_bool();
  std::expected<void, JsonError> read_null() {
    if (lim_ - cur_ >= 4 && json_same_bytes(cur_, "null", 4)) {
      cur_ += 4;
      return {};
    }
    return read_null_slow();
  }
  std::expected<void, JsonError> skip_value();
  // Skips one value and hands back its text (without leading whitespace) and
  // where it began.
  std::expected<JsonPosition, JsonError> capture_value(std::string& out);
  // Nothing but whitespace may follow.
  std::expected<void, JsonError> finish();

  // A type error for the value ahead: consumes it to name it ("string
  // `abc`", "integer `5`", "map", ...). A malformed value gives its own error.
  JsonError type_error(std::string_view expected);
  // Command arguments name a found string in JSON's own quotes ("string
  // \"7\""); the cache's texts keep the grave accents.
  void quote_found_strings_as_json(bool on) { json_quotes_ = on; }
  // Keys longer than this are handed out cut to it (before a UTF-8 lead
  // byte), so a huge key costs no more than its first bytes. Meant for
  // readers whose known keys are all shorter.
  void cap_keys(std::size_t max_bytes) { key_cap_ = max_bytes; }
  // The error at the current position.
  JsonError error(JsonError::Kind kind) const;
  // The error at the byte ahead, which it takes (so the column points at it).
  JsonError error_taking(JsonError::Kind kind) { return fail_take(kind); }
  JsonError located(JsonError e) const;

 private:
  std::expected<int, JsonError> peek_slow();
  std::expected<void, JsonError> read_null_slow();
  std::expected<std::optional<std::string_view>, JsonError> next_key_slow(bool& first);
  // Fetches the next chunk: true when bytes are available, false at the end.
  std::expected<bool, JsonError> refill();
  std::expected<int, JsonError> peek_raw();
  JsonError fail_take(JsonError::Kind kind);
  // The rest of a string; with Store its bytes are appended to `out` until
  // it holds more than `max_bytes`, the rest still read and checked.
  template <bool Store>
  std::expected<void, JsonError> string_slow(std::string* out, std::size_t max_bytes = SIZE_MAX);
  std::expected<void, JsonError> read_escape(std::string* out);
  std::expected<std::uint32_t, JsonError> read_hex4();
  std::expected<void, JsonError> read_utf8_tail(std::uint8_t lead, std::string* out);
  std::expected<void, JsonError> expect_literal(std::string_view rest);
  std::expected<void, JsonError> skip_string();
  std::expected<JsonNumber, JsonError> number_slow();
  std::expected<void, JsonError> enter();

  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* lim_ = nullptr;  // end_, or the bound when it falls inside
  const std::uint8_t* end_ = nullptr;
  std::uint64_t end_pos_ = 0;  // position of end_
  JsonByteSource* source_ = nullptr;
  std::optional<std::uint64_t> bound_;
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;
  JsonPosition origin_{1, 0};
  std::uint32_t depth_ = 0;
  std::uint32_t max_depth_ = MAX_DEPTH;
  bool json_quotes_ = false;
  std::size_t key_cap_ = SIZE_MAX;
  std::string scratch_;
  std::string key_scratch_;
  std::string number_;
  std::string skip_stack_;
  std::string* capture_ = nullptr;
  const std::uint8_t* capture_from_ = nullptr;
};

}  // namespace kld::engine
