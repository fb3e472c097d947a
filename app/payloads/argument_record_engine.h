// The record engine of the argument dialect: the field tables, the object
// and positional forms of a record, and the whole-argument read that every
// structured argument decoder shares.
//
// A record is read as it streams in, never held as text: each member is
// decoded when it comes and its outcome kept, and once the record has ended
// the first failing member in key order decides (the answer is the one the
// members give examined in key order, whatever order they came in). Every
// reader takes its whole value, also when the value fails, so malformed JSON
// anywhere in the argument is still refused as such.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/payloads/argument_lists.h"
#include "app/payloads/argument_records.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::app::record_engine {

using engine::JsonError;
using engine::JsonPosition;
using engine::JsonReader;
using engine::JsonToken;

using Done = std::expected<void, JsonError>;

inline JsonReader& arg_dialect(JsonReader& r) {
  r.quote_found_strings_as_json(true);
  r.cap_keys(MAX_ARGUMENT_KEY_BYTES);
  return r;
}

inline std::string in_sequence_text(std::size_t taken) {
  return taken == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", taken);
}

// Values of one JSON kind: a value of another kind is a type error that
// takes the whole value.
inline std::expected<bool, JsonError> read_boolean(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::True && *t != JsonToken::False)
    return std::unexpected(whole_type_error(r, "a boolean"));
  return r.read_bool();
}

template <class F>
auto read_number(JsonReader& r, F&& reader, std::string_view expected) -> decltype(reader(r)) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object || *t == JsonToken::Array)
    return std::unexpected(whole_type_error(r, expected));
  return reader(r);
}

inline std::expected<std::uint64_t, JsonError> read_u64(JsonReader& r) {
  return read_number(r, engine::json_read_u64, "u64");
}

inline std::expected<std::uint32_t, JsonError> read_u32(JsonReader& r) {
  return read_number(r, engine::json_read_u32, "u32");
}

// Null is none; anything else is read by `inner`.
template <class F>
auto read_or_null(JsonReader& r, F&& inner)
    -> std::expected<std::optional<typename std::remove_cvref_t<decltype(inner(r))>::value_type>,
                     JsonError> {
  using T = typename std::remove_cvref_t<decltype(inner(r))>::value_type;
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Null) {
    if (auto n = r.read_null(); !n) return std::unexpected(n.error());
    return std::optional<T>();
  }
  auto v = inner(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// An enumeration: one of `texts` as a string, or the reader's general form,
// an object of one member whose key is one of them and whose value is null.
template <std::size_t N>
std::expected<std::size_t, JsonError> read_enumeration(JsonReader& r,
                                                       const std::array<std::string_view, N>& texts,
                                                       std::string_view expected) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::String) {
    bool whole = true;
    auto s = r.read_string_prefix(MAX_ARGUMENT_KEY_BYTES, whole);
    if (!s) return std::unexpected(s.error());
    auto i = engine::enum_index_from_text(*s, texts.data(), N);
    if (!i) return std::unexpected(r.located(i.error()));
    return *i;
  }
  if (*t != JsonToken::Object) return std::unexpected(whole_type_error(r, expected));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  // Of a repeated key the last value counts; a second key is one too many.
  std::optional<std::string> key;
  bool several = false;
  std::optional<JsonError> value_error;
  bool first = true;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    if (several || (key && *key != **k)) {
      several = true;
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    key = std::string(**k);
    auto vt = r.peek_token();
    if (!vt) return std::unexpected(vt.error());
    value_error.reset();
    if (*vt == JsonToken::Null) {
      if (auto n = r.read_null(); !n) return std::unexpected(n.error());
    } else {
      JsonError e = whole_type_error(r, "unit variant");
      if (is_syntax_error(e)) return std::unexpected(std::move(e));
      value_error = std::move(e);
    }
  }
  if (!key || several)
    return std::unexpected(r.located(JsonError::invalid_value("map", "map with a single key")));
  auto i = engine::enum_index_from_text(*key, texts.data(), N);
  if (!i) return std::unexpected(r.located(i.error()));
  if (value_error) return std::unexpected(std::move(*value_error));
  return *i;
}

// ---------------------------------------------------------------------------
// The record engine of the argument dialect

template <class R>
struct ArgField {
  std::string_view key;
  bool required;
  Done (*read)(JsonReader&, R&, ArgReading&);
};

template <class T, class F>
Done store_into(JsonReader& r, T& dst, F&& reader) {
  auto v = reader(r);
  if (!v) return std::unexpected(v.error());
  dst = std::move(*v);
  return {};
}

// "unknown field `{key}`, expected ..." with the record's keys: two names
// are joined by "or", one stands alone, more follow "one of".
template <class R, std::size_t N>
JsonError unknown_field_of(std::string_view key, const std::array<ArgField<R>, N>& fields) {
  if constexpr (N == 2) {
    const JsonError one = JsonError::unknown_field(key, &fields[0].key, 1);
    return JsonError::custom(fmt::format("{} or `{}`", one.text(), fields[1].key));
  } else {
    std::array<std::string_view, N> keys;
    for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
    return JsonError::unknown_field(key, keys.data(), N);
  }
}

// The first failure in key order among the members of one object: of each
// known member its last outcome, and of the refused keys the smallest.
class FirstFailure {
 public:
  // Whether a failure of `key` would come first.
  bool precedes(std::string_view key) const { return !error_ || key < key_; }
  void offer(std::string_view key, JsonError e) {
    if (!precedes(key)) return;
    key_ = std::string(key);
    error_ = std::move(e);
  }
  const std::optional<JsonError>& error() const { return error_; }

 private:
  std::string key_;
  std::optional<JsonError> error_;
};

// The members of an object ('{' ahead) read by `fields`; a key not among
// them is refused when the record is `closed`, else skipped.
template <class R, std::size_t N>
Done decode_object(JsonReader& r, const std::array<ArgField<R>, N>& fields, R& out, bool closed,
                   ArgReading& reading) {
  if (auto b = r.begin_object(); !b) return b;
  std::array<std::optional<JsonError>, N> failed{};
  std::array<bool, N> seen{};
  FirstFailure refused;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].key == **key) idx = i;
    if (idx == N) {
      if (closed && refused.precedes(**key))
        refused.offer(**key, r.located(unknown_field_of(**key, fields)));
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    seen[idx] = true;
    // A repeated key: the last one stays.
    failed[idx].reset();
    if (auto d = fields[idx].read(r, out, reading); !d) {
      if (is_syntax_error(d.error())) return d;
      failed[idx] = std::move(d.error());
    }
  }
  FirstFailure decided = std::move(refused);
  for (std::size_t i = 0; i < N; ++i)
    if (failed[i]) decided.offer(fields[i].key, std::move(*failed[i]));
  if (decided.error()) return std::unexpected(*decided.error());
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(r.located(JsonError::missing_field(fields[i].key)));
  return {};
}

// A record in its object or positional form. `length_text` names the full
// length for a positional form cut short; a record without required
// members passes an empty one.
template <class R, std::size_t N>
Done decode_record(JsonReader& r, const std::array<ArgField<R>, N>& fields, R& out, bool closed,
                   ArgReading& reading, std::string_view type_name, std::string_view length_text) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object) return decode_object(r, fields, out, closed, reading);
  if (*t == JsonToken::Array) {
    std::size_t min = 0;
    while (min < N && fields[min].required) ++min;
    if (auto b = r.begin_array(); !b) return b;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (i < min) return std::unexpected(r.located(JsonError::invalid_length(i, length_text)));
        return {};
      }
      if (auto d = fields[i].read(r, out, reading); !d) {
        if (is_syntax_error(d.error())) return d;
        if (auto s = skip_rest_of_array(r, first); !s) return s;
        return d;
      }
    }
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (*more) {
      auto rest = count_rest_of_array(r, first);
      if (!rest) return std::unexpected(rest.error());
      const std::string expected = reading.nested ? in_sequence_text(N) : "fewer elements in array";
      return std::unexpected(r.located(JsonError::invalid_length(N + *rest, expected)));
    }
    return {};
  }
  return std::unexpected(whole_type_error(r, type_name));
}

// A record member read into a fresh record, so that a repeated key leaves
// nothing of the earlier value behind.
template <class T, class F>
Done read_fresh(JsonReader& r, T& dst, ArgReading& reading, F&& read) {
  T fresh{};
  if (auto d = read(r, fresh, reading); !d) return d;
  dst = std::move(fresh);
  return {};
}

// One whole argument: the decoder's record, then nothing but the end of the
// argument's text. A failing record is answered only when the text is
// well-formed to its end, so malformed text is named as such.
template <class R, class F>
ArgResult<R> decode_whole(std::string_view json, JsonPosition at, F&& read) {
  JsonReader r(json, at, 1, JsonReader::MAX_DEPTH);
  arg_dialect(r);
  auto v = read(r);
  if (!v && is_syntax_error(v.error())) return std::unexpected(std::move(v.error()));
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// A record reader over the one argument: the reading's bound is the record's.
template <class R>
auto record_reader(Done (*read)(JsonReader&, R&, ArgReading&)) {
  return [read](JsonReader& r) -> ArgResult<R> {
    ArgReading reading;
    reading.limit = MAX_RECORD_TEXT_BYTES;
    R out{};
    if (auto d = read(r, out, reading); !d) return std::unexpected(d.error());
    return out;
  };
}

}  // namespace kld::app::record_engine
