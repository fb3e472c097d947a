// Small helpers shared by the record codecs of the engine: reading a record
// into a fresh value and matching keys against a record's member table.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "engine/json/json_values.h"

namespace kld::engine {

template <class R, std::size_t N>
std::expected<R, JsonError> read_as(JsonReader& r, const std::array<FieldSpec<R>, N>& fields,
                                    RecordKind kind, std::string_view type_name, R init = R{}) {
  if (auto v = read_record(r, fields, init, kind, type_name); !v) {
    return std::unexpected(v.error());
  }
  return init;
}

// The member's position in declaration order, or the unknown-field error
// naming the key and the expected keys.
template <class R, std::size_t N>
std::expected<std::size_t, JsonError> field_position(const std::array<FieldSpec<R>, N>& fields,
                                                     std::string_view key) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return i;
    keys[i] = fields[i].key;
  }
  return std::unexpected(JsonError::unknown_field(key, keys.data(), N));
}

// The same for an open record: none marks a key whose value is skipped.
template <class R, std::size_t N>
std::optional<std::size_t> open_field_position(const std::array<FieldSpec<R>, N>& fields,
                                               std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return i;
  }
  return std::nullopt;
}

// A refusal with a fixed text at the reader's position.
inline JsonError located_text(JsonReader& r, std::string_view text) {
  return r.located(JsonError::custom(std::string(text)));
}

}  // namespace kld::engine
