// Member readers of the record JSON form (one per kind of member), the
// optional and list readers built on them, the enumeration forms, and the
// record engine that drives the object and array forms of a record from a
// table of its members.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "engine/json/json_reader.h"

namespace kld::engine {

using ReadResult = std::expected<void, JsonError>;

// ---------------------------------------------------------------------------
// Member kinds

std::expected<std::uint8_t, JsonError> json_read_u8(JsonReader& r);
std::expected<std::uint16_t, JsonError> json_read_u16(JsonReader& r);
std::expected<std::uint32_t, JsonError> json_read_u32(JsonReader& r);
std::expected<std::uint64_t, JsonError> json_read_u64(JsonReader& r);
std::expected<std::int64_t, JsonError> json_read_i64(JsonReader& r);
// Any JSON number.
std::expected<double, JsonError> json_read_f64(JsonReader& r);
std::expected<bool, JsonError> json_read_bool(JsonReader& r);
std::expected<std::string, JsonError> json_read_string(JsonReader& r);
std::expected<std::string, JsonError> json_read_path(JsonReader& r);
// The 36-character, 32-digit, braced and URN forms, digits in either case.
std::expected<kld::base::Uuid, JsonError> json_read_uuid(JsonReader& r);
std::optional<kld::base::Uuid> parse_uuid_text(std::string_view text);
std::expected<std::array<std::uint8_t, 16>, JsonError> json_read_bytes16(JsonReader& r);
std::expected<std::array<std::uint8_t, 32>, JsonError> json_read_digest_array(JsonReader& r);
// 64 hexadecimal digits in either case; "invalid SHA-256 hex" otherwise.
std::expected<std::array<std::uint8_t, 32>, JsonError> read_sha256_hex(JsonReader& r);
// A set of u32: any order, duplicates merged; ascending.
std::expected<std::vector<std::uint32_t>, JsonError> json_read_u32_list(JsonReader& r);

// Null gives none, anything else goes to `inner`.
template <class F>
auto read_optional(JsonReader& r, F&& inner)
    -> std::expected<std::optional<typename std::invoke_result_t<F, JsonReader&>::value_type>,
                     JsonError> {
  using T = typename std::invoke_result_t<F, JsonReader&>::value_type;
  auto c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c == 'n') {
    auto n = r.read_null();
    if (!n) return std::unexpected(n.error());
    return std::optional<T>{};
  }
  auto v = inner(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{std::move(*v)};
}

std::expected<std::optional<std::uint64_t>, JsonError> deserialize_option_u64(JsonReader& r);
std::expected<std::optional<std::int64_t>, JsonError> deserialize_option_i64(JsonReader& r);
std::expected<std::optional<std::uint32_t>, JsonError> deserialize_option_u32(JsonReader& r);
std::expected<std::optional<double>, JsonError> deserialize_option_f64(JsonReader& r);
std::expected<std::optional<bool>, JsonError> deserialize_option_bool(JsonReader& r);
std::expected<std::optional<std::string>, JsonError> deserialize_option_string(JsonReader& r);
std::expected<std::optional<std::array<std::uint8_t, 32>>, JsonError> deserialize_option_digest(
    JsonReader& r);

// A JSON array read element by element with `element`; no count limit.
template <class F>
auto json_read_list(JsonReader& r, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F, JsonReader&>::value_type>,
                     JsonError> {
  using T = typename std::invoke_result_t<F, JsonReader&>::value_type;
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::vector<T> out;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto v = element(r);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// ---------------------------------------------------------------------------
// Enumerations: the variant text as a string, or a one-member object whose
// key is the text and whose value is null. Returns the variant's index.

std::expected<std::size_t, JsonError> json_read_enum(JsonReader& r, const std::string_view* texts,
                                                     std::size_t count);
// Exact, case-sensitive match; the error names the text and lists the texts.
std::expected<std::size_t, JsonError> enum_index_from_text(std::string_view text,
                                                           const std::string_view* texts,
                                                           std::size_t count);

template <class E, std::size_t N>
std::expected<E, JsonError> read_enum_as(JsonReader& r,
                                         const std::array<std::string_view, N>& texts) {
  auto i = json_read_enum(r, texts.data(), N);
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

template <class E, std::size_t N>
std::expected<E, JsonError> enum_from_text(std::string_view text,
                                           const std::array<std::string_view, N>& texts) {
  auto i = enum_index_from_text(text, texts.data(), N);
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

// The health status a disk's health query reports.
enum class WindowsHealthStatus : std::uint8_t { Healthy, Warning, Unhealthy };
inline constexpr std::array<std::string_view, 3> WINDOWS_HEALTH_STATUS_TEXTS = {
    "Healthy", "Warning", "Unhealthy"};
std::expected<WindowsHealthStatus, JsonError> read_disk_health_status(JsonReader& r);

// ---------------------------------------------------------------------------
// Records

// Required: must be present. Optional: absent gives none (the member's own
// reader decides about null). Default: absent gives the default the record
// was constructed with, and a trailing run of such members may be left off
// the array form.
enum class Presence : std::uint8_t { Required, Optional, Default };

// Closed: an unknown key is an error. Open: its value is skipped.
enum class RecordKind : std::uint8_t { Open, Closed };

template <class R>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  ReadResult (*read)(JsonReader&, R&);
};

template <class T, class F>
ReadResult read_into(JsonReader& r, T& dst, F&& reader) {
  auto v = reader(r);
  if (!v) return std::unexpected(v.error());
  dst = std::move(*v);
  return {};
}

// One member of a record table: the key is the member's name.
#define KLD_FIELD(R, member, presence, reader)                                             \
  ::kld::engine::FieldSpec<R> {                                                            \
#member, ::kld::engine::Presence::presence,                                            \
        [](::kld::engine::JsonReader & r,                                                  \
           R & v) -> ::kld::engine::                                                       \
                      ReadResult { return ::kld::engine::read_into(r, v.member, reader); } \
  }

namespace detail {

// Member names are short: compared in place, not through a library call for
// each member of each record.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && json_same_bytes(a.data(), b.data(), a.size());
}

ReadResult record_type_error(JsonReader& r, std::string_view type_name);
JsonError record_length_error(JsonReader& r, std::uint64_t found, std::size_t min, std::size_t max,
                              std::string_view type_name);
// Skips the remaining elements of an array that is too long and reports its
// length.
JsonError record_too_long(JsonReader& r, std::uint64_t found, std::size_t min, std::size_t max,
                          std::string_view type_name, bool first);
JsonError unknown_field(JsonReader& r, std::string_view key, const std::string_view* keys,
                        std::size_t count);

}  // namespace detail

// Reads R in its object or array form into `out`, which holds the defaults.
template <class R, std::size_t N>
ReadResult read_record(JsonReader& r, const std::array<FieldSpec<R>, N>& fields, R& out,
                       RecordKind kind, std::string_view type_name) {
  static_assert(N <= 64);
  auto c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c == '{') {
    if (auto b = r.begin_object(); !b) return b;
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    bool first = true;
    for (;;) {
      std::size_t idx = N;
      // Written records come in declaration order: the next member's name is
      // compared in place first.
      if (hint < N && r.take_key(fields[hint].key, first)) {
        idx = hint;
      } else {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::string_view k = **key;
        for (std::size_t i = 0; i < N; ++i) {
          if (detail::same_key(fields[i].key, k)) {
            idx = i;
            break;
          }
        }
        if (idx == N) {
          if (kind == RecordKind::Closed) {
            std::array<std::string_view, N> keys;
            for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
            return std::unexpected(detail::unknown_field(r, k, keys.data(), N));
          }
          if (auto s = r.skip_value(); !s) return s;
          continue;
        }
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit)
        return std::unexpected(r.located(JsonError::duplicate_field(fields[idx].key)));
      seen |= bit;
      hint = idx + 1;
      if (auto v = fields[idx].read(r, out); !v) return v;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
        return std::unexpected(r.located(JsonError::missing_field(fields[i].key)));
      }
    }
    return {};
  }
  if (*c == '[') {
    std::size_t min = N;
    while (min > 0 && fields[min - 1].presence == Presence::Default) --min;
    if (auto b = r.begin_array(); !b) return b;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (i < min) return std::unexpected(detail::record_length_error(r, i, min, N, type_name));
        return {};
      }
      if (auto v = fields[i].read(r, out); !v) return v;
    }
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(detail::record_too_long(r, N, min, N, type_name, first));
    return {};
  }
  return detail::record_type_error(r, type_name);
}

}  // namespace kld::engine
