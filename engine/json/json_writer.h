// The compact JSON writer: exact, whitespace-free text written straight into
// a value writer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/json/json_io.h"

namespace kld::engine {

// How a writer treats what cannot be stored as it stands. The session cache
// refuses a text that is not UTF-8 and keeps a required float readable as
// 0.0; a reply to the front end must stay one valid JSON text whatever a disk
// holds, so each maximal ill-formed UTF-8 sequence becomes U+FFFD and a
// float that is not finite becomes null.
enum class JsonTextMode : std::uint8_t { Cache, Reply };

// A writer with a sticky error: after the first failure nothing more is
// written and status() reports that failure.
class JsonOut {
 public:
  explicit JsonOut(CacheValueWriter& w, JsonTextMode mode = JsonTextMode::Cache)
      : w_(&w), mode_(mode) {}

  JsonOut& raw(std::string_view bytes) {
    if (ok_) put(bytes);
    return *this;
  }
  // A JSON string; a text that is not UTF-8 fails (it could not be read back),
  // or in the reply mode has U+FFFD for each ill-formed sequence.
  JsonOut& string(std::string_view text);
  // The same string when the text is UTF-8; false, with nothing written,
  // when it is not, so the caller can write another form in its place.
  bool string_if_utf8(std::string_view text);
  // A path: as a string, failing with the path's own message when not UTF-8
  // (the reply mode replaces as string() does).
  JsonOut& path(std::string_view text);
  JsonOut& u64(std::uint64_t v);
  JsonOut& i64(std::int64_t v);
  JsonOut& boolean(bool v) { return raw(v ? std::string_view("true") : std::string_view("false")); }
  JsonOut& null() { return raw("null"); }
  // An optional float: null when absent or not finite.
  JsonOut& f64_or_null(std::optional<double> v);
  // A float that must read back as a number: a non-finite value is stored as
  // 0.0, so the saved record stays readable; a reply writes null.
  JsonOut& f64_required(double v);
  JsonOut& opt_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : null(); }
  JsonOut& opt_i64(const std::optional<std::int64_t>& v) { return v ? i64(*v) : null(); }
  JsonOut& opt_bool(const std::optional<bool>& v) { return v ? boolean(*v) : null(); }
  JsonOut& opt_string(const std::optional<std::string>& v) { return v ? string(*v) : null(); }
  // A byte string as an array of decimal numbers.
  JsonOut& byte_array(const std::uint8_t* data, std::size_t n);
  // Lowercase hex text of a digest.
  JsonOut& hex_string(const std::uint8_t* data, std::size_t n);

  // Marks a failure from elsewhere (a validator): nothing more is written.
  JsonOut& fail(CacheStreamError e);
  bool ok() const { return ok_; }
  JsonTextMode mode() const { return mode_; }
  std::expected<void, CacheStreamError> status() const {
    if (ok_) return {};
    return std::unexpected(*error_);
  }

 private:
  void put(std::string_view bytes) {
    if (!w_->write_buffered(bytes)) put_slow(bytes);
  }
  // A write the buffer cannot take at once: drained, or failed.
  void put_slow(std::string_view bytes);
  // Text that is not UTF-8 fails with `invalid`, or, when `not_utf8` is
  // given, is written not at all and sets it.
  JsonOut& escaped(std::string_view text, CacheStreamError invalid, bool* not_utf8 = nullptr);

  CacheValueWriter* w_;
  JsonTextMode mode_;
  bool ok_ = true;
  std::optional<CacheStreamError> error_;
};

// A 32-byte digest as 64 lowercase hexadecimal digits in a string.
inline void write_sha256_hex(JsonOut& o, const std::array<std::uint8_t, 32>& digest) {
  o.hex_string(digest.data(), digest.size());
}

// A list as a JSON array, each element with its write_json overload.
template <class List>
void write_json_array(JsonOut& o, const List& items) {
  o.raw("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) o.raw(",");
    write_json(o, items[i]);
  }
  o.raw("]");
}

// An optional value with its write_json overload, or null.
template <class T>
void write_json_or_null(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    write_json(o, *v);
  } else {
    o.null();
  }
}

// Writes one value with its write_json overload through a fresh JsonOut.
template <class T>
std::expected<void, CacheStreamError> serialize_value(const T& v, CacheValueWriter& w) {
  JsonOut o(w);
  write_json(o, v);
  return o.status();
}

// Writes the whole text into a fresh in-memory output through `fn(JsonOut&)`;
// `expected_bytes` is room reserved ahead (a guess: the text may be longer).
template <class Fn>
std::expected<std::string, CacheStreamError> json_text(Fn&& fn, std::size_t expected_bytes = 0) {
  StringOutput out(expected_bytes);
  CacheValueWriter w(out);
  JsonOut o(w);
  fn(o);
  if (!o.ok()) return std::unexpected(o.status().error());
  return std::move(out.text());
}

}  // namespace kld::engine
