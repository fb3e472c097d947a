// The compact reply writer: every answer to the front end is one JSON object
// (or array) written straight into a growable buffer, members in their
// record's order. Each record writer opens its own ObjectWriter on the shared
// JsonOut, so nested objects keep their own comma rule, and every cache
// writer (write_json overloads) nests unchanged. The JsonOut of a reply is in
// the reply mode: ill-formed UTF-8 becomes U+FFFD and a float that is not
// finite is null, so a reply is valid JSON whatever a disk holds.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/json/json_error.h"
#include "engine/json/json_io.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

// Nothing, or the first error of a nested writer.
using ReplyStatus = std::expected<void, JsonError>;
// The reply's JSON text, or the writer's error.
using ReplyText = std::expected<std::string, JsonError>;

// The writer's sticky error as a reply status.
inline ReplyStatus reply_status(const JsonOut& o) {
  if (o.ok()) return {};
  return std::unexpected(JsonError::stream(o.status().error()));
}

// The room a reply buffer starts with.
inline constexpr std::size_t REPLY_INITIAL_BYTES = 128;

// Runs `fn(JsonOut&)` on a fresh reply buffer: the text, or the first error
// (the partial text is dropped). `fn` may return void or a ReplyStatus.
template <class Fn>
ReplyText encode_reply(Fn&& fn, std::size_t expected_bytes = REPLY_INITIAL_BYTES) {
  StringOutput out(expected_bytes);
  CacheValueWriter w(out);
  JsonOut o(w, JsonTextMode::Reply);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn, JsonOut&>>) {
    fn(o);
  } else {
    if (auto r = fn(o); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto s = reply_status(o); !s) return std::unexpected(std::move(s.error()));
  return std::move(out.text());
}

// One JSON object while its members are written: begun with the opening
// brace, a comma before every member but the first, ended with the closing
// brace. After a failure the JsonOut writes nothing more, so the members
// after it are no-ops and end() reports the first error.
class ObjectWriter {
 public:
  explicit ObjectWriter(JsonOut& o) : o_(&o) { o.raw("{"); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The comma rule, the key and the colon; the value follows on out().
  JsonOut& member(std::string_view key);
  ReplyStatus end() {
    o_->raw("}");
    return reply_status(*o_);
  }
  JsonOut& out() { return *o_; }
  ReplyStatus status() const { return reply_status(*o_); }

 private:
  JsonOut* o_;
  bool first_ = true;
};

// A JSON string through the one escape routine (the reply mode's).
inline void write_json_string(JsonOut& o, std::string_view text) { o.string(text); }

// One byte range: "offset" then "length", both numbers.
struct JsonExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const JsonExtent&) const = default;
};
void write_json(JsonOut& o, const JsonExtent& v);

// ---------------------------------------------------------------------------
// Member writers, one per value kind. Texts are taken as views: an owned and
// a borrowed text are written alike.

ReplyStatus write_string_field(ObjectWriter& w, std::string_view key, std::string_view text);
ReplyStatus write_optional_string_field(ObjectWriter& w, std::string_view key,
                                        const std::optional<std::string>& text);
ReplyStatus write_optional_str_field(ObjectWriter& w, std::string_view key,
                                     std::optional<std::string_view> text);
ReplyStatus write_bool_field(ObjectWriter& w, std::string_view key, bool v);
ReplyStatus write_optional_bool_field(ObjectWriter& w, std::string_view key, std::optional<bool> v);
ReplyStatus write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t v);
inline ReplyStatus write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t v) {
  return write_u64_field(w, key, v);
}
inline ReplyStatus write_u16_field(ObjectWriter& w, std::string_view key, std::uint16_t v) {
  return write_u64_field(w, key, v);
}
inline ReplyStatus write_u8_field(ObjectWriter& w, std::string_view key, std::uint8_t v) {
  return write_u64_field(w, key, v);
}
// Null when absent (8-, 16- and 32-bit values).
template <std::unsigned_integral T>
requires(sizeof(T) <= 4) ReplyStatus
    write_optional_uint_field(ObjectWriter& w, std::string_view key, const std::optional<T>& v) {
  JsonOut& o = w.member(key);
  if (v) {
    o.u64(*v);
  } else {
    o.null();
  }
  return w.status();
}
inline ReplyStatus write_optional_u32_field(ObjectWriter& w, std::string_view key,
                                            const std::optional<std::uint32_t>& v) {
  return write_optional_uint_field(w, key, v);
}
inline ReplyStatus write_optional_u16_field(ObjectWriter& w, std::string_view key,
                                            const std::optional<std::uint16_t>& v) {
  return write_optional_uint_field(w, key, v);
}
inline ReplyStatus write_optional_u8_field(ObjectWriter& w, std::string_view key,
                                           const std::optional<std::uint8_t>& v) {
  return write_optional_uint_field(w, key, v);
}
// The decimal digits inside a JSON string.
ReplyStatus write_u64_text_field(ObjectWriter& w, std::string_view key, std::uint64_t v);
// Shortest round-trip digits; null when not finite (or absent).
ReplyStatus write_f64_field(ObjectWriter& w, std::string_view key, double v);
ReplyStatus write_optional_f64_field(ObjectWriter& w, std::string_view key,
                                     std::optional<double> v);
ReplyStatus write_string_list_field(ObjectWriter& w, std::string_view key,
                                    std::span<const std::string> texts);
ReplyStatus write_optional_string_list_field(ObjectWriter& w, std::string_view key,
                                             const std::optional<std::vector<std::string>>& texts);
ReplyStatus write_u32_list_field(ObjectWriter& w, std::string_view key,
                                 std::span<const std::uint32_t> values);
ReplyStatus write_text_pair_field(ObjectWriter& w, std::string_view key,
                                  const std::array<std::string, 2>& texts);
ReplyStatus write_extent_pair_field(ObjectWriter& w, std::string_view key,
                                    const std::array<JsonExtent, 2>& extents);
ReplyStatus write_range_field(ObjectWriter& w, std::string_view key, const JsonExtent& extent);
// An object of counts, its members in ascending byte order of the keys
// whatever order the entries come in.
ReplyStatus write_count_map_field(ObjectWriter& w, std::string_view key,
                                  std::span<const std::pair<std::string, std::uint64_t>> counts);

// A JSON array of texts ("[]" when empty).
void write_text_list(JsonOut& o, std::span<const std::string> texts);

// A record's writer: `writer(JsonOut&, const T&)` returning void or a
// ReplyStatus. The cache records are written by their write_json overloads.
template <class T, class Writer>
ReplyStatus write_with(JsonOut& o, const T& v, Writer&& writer) {
  if constexpr (std::is_void_v<std::invoke_result_t<Writer, JsonOut&, const T&>>) {
    writer(o, v);
    return reply_status(o);
  } else {
    return writer(o, v);
  }
}

// A JSON array of records in list order, each through `writer`.
template <class List, class Writer>
ReplyStatus write_record_list(JsonOut& o, const List& items, Writer&& writer) {
  o.raw("[");
  bool first = true;
  for (const auto& item : items) {
    if (!first) o.raw(",");
    first = false;
    if (auto r = write_with(o, item, writer); !r) return r;
  }
  o.raw("]");
  return reply_status(o);
}

namespace detail {
struct CacheWriter {
  template <class T>
  void operator()(JsonOut& o, const T& v) const {
    write_json(o, v);
  }
};
}  // namespace detail

template <class T, class Writer = detail::CacheWriter>
ReplyStatus write_record_field(ObjectWriter& w, std::string_view key, const T& v,
                               Writer&& writer = {}) {
  return write_with(w.member(key), v, writer);
}
// Null when absent; `v` is an optional or a pointer.
template <class Opt, class Writer = detail::CacheWriter>
ReplyStatus write_optional_record_field(ObjectWriter& w, std::string_view key, const Opt& v,
                                        Writer&& writer = {}) {
  JsonOut& o = w.member(key);
  if (!v) {
    o.null();
    return w.status();
  }
  return write_with(o, *v, writer);
}
template <class List, class Writer = detail::CacheWriter>
ReplyStatus write_record_list_field(ObjectWriter& w, std::string_view key, const List& items,
                                    Writer&& writer = {}) {
  return write_record_list(w.member(key), items, writer);
}
template <class List, class Writer = detail::CacheWriter>
ReplyStatus write_optional_record_list_field(ObjectWriter& w, std::string_view key,
                                             const std::optional<List>& items,
                                             Writer&& writer = {}) {
  JsonOut& o = w.member(key);
  if (!items) {
    o.null();
    return w.status();
  }
  return write_record_list(o, *items, writer);
}

// The text of a variant: its position in the enumeration's text table.
template <class E, std::size_t N>
requires std::is_enum_v<E>
constexpr std::string_view enum_text(E v, const std::array<std::string_view, N>& texts) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? texts[i] : texts[0];
}
template <class E, std::size_t N>
ReplyStatus write_enum_field(ObjectWriter& w, std::string_view key, E v,
                             const std::array<std::string_view, N>& texts) {
  return write_string_field(w, key, enum_text(v, texts));
}
template <class E, std::size_t N>
ReplyStatus write_optional_enum_field(ObjectWriter& w, std::string_view key, std::optional<E> v,
                                      const std::array<std::string_view, N>& texts) {
  // Through the text's own optional: GCC cannot follow an optional enum's
  // engaged flag here and warns of an unset value.
  std::optional<std::string_view> text;
  if (v.has_value()) text = enum_text(v.value_or(E{}), texts);
  return write_optional_str_field(w, key, text);
}

}  // namespace kld::engine
