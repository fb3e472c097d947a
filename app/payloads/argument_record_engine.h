// The record engine of the argument dialect: the field tables, the object
// and positional forms of a record, and the whole-argument read that every
// structured argument decoder shares.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/payloads/argument_records.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::app::record_engine {

using engine::JsonError;
using engine::JsonPosition;
using engine::JsonReader;
using engine::JsonToken;

using Done = std::expected<void, JsonError>;

using Member = ArgMember;

inline JsonReader& arg_dialect(JsonReader& r) {
  r.quote_found_strings_as_json(true);
  return r;
}

inline std::string in_sequence_text(std::size_t taken) {
  return taken == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", taken);
}

// Counts the elements left in an array (the one ahead included) to its end.
inline std::expected<std::uint64_t, JsonError> count_rest(JsonReader& r, bool& first) {
  std::uint64_t n = 0;
  for (;;) {
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    ++n;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return n;
  }
}

inline std::expected<bool, JsonError> read_boolean(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::True && *t != JsonToken::False)
    return std::unexpected(r.type_error("a boolean"));
  return r.read_bool();
}

// ---------------------------------------------------------------------------
// The record engine of the argument dialect

// `nested` is true inside a selection scope, whose over-long arrays name the
// number of elements taken.
template <class R>
struct ArgField {
  std::string_view key;
  bool required;
  Done (*read)(JsonReader&, R&, bool nested);
};

template <class T, class F>
Done store_into(JsonReader& r, T& dst, F&& reader) {
  auto v = reader(r);
  if (!v) return std::unexpected(v.error());
  dst = std::move(*v);
  return {};
}

template <class R, std::size_t N>
Done decode_members(const std::vector<Member>& members, const std::array<ArgField<R>, N>& fields,
                    R& out, bool closed, bool nested, JsonPosition end) {
  std::array<bool, N> seen{};
  for (const Member& m : members) {
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].key == m.key) idx = i;
    if (idx == N) {
      if (!closed) continue;
      // Two names are joined by "or"; one stands alone, more follow "one of".
      if constexpr (N == 2) {
        const JsonError one = JsonError::unknown_field(m.key, &fields[0].key, 1);
        return std::unexpected(
            JsonError::custom(fmt::format("{} or `{}`", one.text(), fields[1].key)).at(m.at));
      } else {
        std::array<std::string_view, N> keys;
        for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
        return std::unexpected(JsonError::unknown_field(m.key, keys.data(), N).at(m.at));
      }
    }
    seen[idx] = true;
    JsonReader v(m.json, m.at, m.depth, JsonReader::MAX_DEPTH);
    if (auto d = fields[idx].read(arg_dialect(v), out, nested); !d) return d;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(JsonError::missing_field(fields[i].key).at(end));
  return {};
}

// A record in its object or positional form. `length_text` names the full
// length for a positional form cut short; a record without required
// members passes an empty one.
template <class R, std::size_t N>
Done decode_record(JsonReader& r, const std::array<ArgField<R>, N>& fields, R& out, bool closed,
                   bool nested, std::string_view type_name, std::string_view length_text) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t == JsonToken::Object) {
    auto members = capture_sorted_members(r);
    if (!members) return std::unexpected(members.error());
    return decode_members(*members, fields, out, closed, nested, r.where());
  }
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
      if (auto d = fields[i].read(r, out, nested); !d) return d;
    }
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (*more) {
      auto rest = count_rest(r, first);
      if (!rest) return std::unexpected(rest.error());
      const std::string expected = nested ? in_sequence_text(N) : "fewer elements in array";
      return std::unexpected(r.located(JsonError::invalid_length(N + *rest, expected)));
    }
    return {};
  }
  return std::unexpected(r.type_error(type_name));
}

// The argument's text is one value inside the command's arguments object.
// It is read through once first, so malformed or too deeply nested text is
// refused as such before any member is looked at.
template <class R, class F>
ArgResult<R> decode_whole(std::string_view json, JsonPosition at, F&& read) {
  {
    JsonReader whole(json, at, 1, JsonReader::MAX_DEPTH);
    if (auto s = whole.skip_value(); !s) return std::unexpected(s.error());
    if (auto f = whole.finish(); !f) return std::unexpected(f.error());
  }
  JsonReader r(json, at, 1, JsonReader::MAX_DEPTH);
  arg_dialect(r);
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return std::move(*v);
}

template <class R>
auto record_reader(Done (*read)(JsonReader&, R&, bool)) {
  return [read](JsonReader& r) -> ArgResult<R> {
    R out;
    if (auto d = read(r, out, false); !d) return std::unexpected(d.error());
    return out;
  };
}

}  // namespace kld::app::record_engine
