/*
 * Takes strings and arrays of strings from a streaming reader and counts the bytes kept in the
 * caller's `ArgReading`. The public readers check the next token, then cut each text through one
 * shared helper, and add to `kept` only what they store. A syntax error is returned at once
 * because the reader cannot go on, while a value's own error waits until the rest of the array is
 * read. The `first` flag belongs to one open array and is passed by reference to whichever helper
 * continues it.
 */
#include "app/payloads/argument_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kld::app {

using engine::JsonError;
using engine::JsonReader;
using engine::JsonToken;

namespace {

// A character takes at most this many bytes: a text cut this far past its
// bound, before a character, is still longer than the bound.
constexpr std::size_t UTF8_MAX_BYTES = 4;

// One string ahead, kept under `bound` and the argument's bound.
std::expected<std::string_view, JsonError> read_bounded_string(JsonReader& r,
                                                               const TextBound& bound,
                                                               ArgReading& reading) {
  // The inner min stops the unsigned subtraction from wrapping: once `kept` reaches `limit`, the
  // room is 0.
  const std::size_t room = reading.limit - std::min(reading.kept, reading.limit);
  // With `max_bytes` 10 the cut is at 14; a character that does not fit leaves at least 11 bytes,
  // still over 10.
  const std::size_t own = bound.max_bytes == 0 ? SIZE_MAX : bound.max_bytes + UTF8_MAX_BYTES;
  bool whole = true;
  auto text = r.read_string_prefix(std::min(own, room), whole);
  if (!text) return std::unexpected(text.error());
  // Only a cut forced by the argument's room is an error. With limit 100 and 90 kept, a 12-byte
  // string fails; a cut at the text's own bound passes through for the command to refuse.
  if (!whole && own > room) {
    return std::unexpected(r.located(JsonError::invalid_value(
        "string " + engine::quote_json_for_error(*text),
        fmt::format("at most {} bytes of text in one argument", reading.limit))));
  }
  // Nothing is counted here, so a duplicate that the caller drops uses up no room.
  return *text;
}

// The elements past a list's bound, the first of them ahead: each must be a
// string, none is kept.
std::expected<void, JsonError> read_past_bound(JsonReader& r, bool& first) {
  // The caller has already stepped to the first element, so the first pass must not call
  // `next_element` again.
  for (bool ahead = true;; ahead = false) {
    if (!ahead) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
    auto t = r.peek_token();
    if (!t) return std::unexpected(t.error());
    if (*t != JsonToken::String) {
      JsonError e = whole_type_error(r, "a string");
      if (is_syntax_error(e)) return std::unexpected(std::move(e));
      // The array is read to its end before the error goes back, so the caller must not skip it
      // again.
      if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
      return std::unexpected(std::move(e));
    }
    if (auto s = r.skip_value(); !s) return s;
  }
}

}  // namespace

bool is_syntax_error(const JsonError& e) {
  switch (e.kind()) {
    case JsonError::Kind::InvalidType:
    case JsonError::Kind::InvalidValue:
    case JsonError::Kind::InvalidLength:
    case JsonError::Kind::MissingField:
    case JsonError::Kind::DuplicateField:
    case JsonError::Kind::UnknownField:
    case JsonError::Kind::UnknownVariant:
    case JsonError::Kind::Custom:
      return false;
    // A kind not listed above counts as a syntax error and stops all reading.
    default:
      return true;
  }
}

JsonError whole_type_error(JsonReader& r, std::string_view expected) {
  auto t = r.peek_token();
  if (t && (*t == JsonToken::Object || *t == JsonToken::Array)) {
    const bool map = *t == JsonToken::Object;
    // Malformed text inside the value replaces the type error, so callers test the result with
    // `is_syntax_error` before reading on.
    if (auto s = r.skip_value(); !s) return s.error();
    return r.located(JsonError::invalid_type(map ? "map" : "sequence", expected));
  }
  return r.type_error(expected);
}

// The previous element must already be taken; unlike `count_rest_of_array`, this starts by asking
// for the next one.
std::expected<void, JsonError> skip_rest_of_array(JsonReader& r, bool& first) {
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto s = r.skip_value(); !s) return s;
  }
}

std::expected<std::uint64_t, JsonError> count_rest_of_array(JsonReader& r, bool& first) {
  std::uint64_t n = 0;
  for (;;) {
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    ++n;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return n;
  }
}

std::expected<std::string, JsonError> read_kept_text(JsonReader& r, const TextBound& bound,
                                                     ArgReading& reading) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(whole_type_error(r, "a string"));
  auto text = read_bounded_string(r, bound, reading);
  if (!text) return std::unexpected(text.error());
  reading.kept += text->size();
  return std::string(*text);
}

std::expected<base::TextList, JsonError> read_text_list(JsonReader& r, const ListBound& bound,
                                                        ArgReading& reading) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(whole_type_error(r, "a sequence"));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  base::TextList kept;
  bool first = true;
  const TextBound item{bound.max_item_bytes};
  // A bad element: the rest of the array is read through, not kept.
  auto refuse = [&](JsonError e) -> std::expected<base::TextList, JsonError> {
    if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Tested only once a further element exists, so a list of exactly `max_items` gets no mark.
    // With a bound of 2, four strings a, b, c, d become a, b and an empty text.
    if (!bound.distinct && bound.max_items != 0 && kept.size() == bound.max_items) {
      // Over the bound: one empty text marks it, the rest is only read.
      kept.push_back({});
      if (auto s = read_past_bound(r, first); !s) return std::unexpected(s.error());
      break;
    }
    auto et = r.peek_token();
    if (!et) return std::unexpected(et.error());
    if (*et != JsonToken::String) {
      JsonError e = whole_type_error(r, "a string");
      if (is_syntax_error(e)) return std::unexpected(std::move(e));
      return refuse(std::move(e));
    }
    auto text = read_bounded_string(r, item, reading);
    if (!text) {
      if (is_syntax_error(text.error())) return std::unexpected(std::move(text.error()));
      return refuse(std::move(text.error()));
    }
    if (bound.distinct) {
      // Texts are compared after cutting, so two over-long ones that share the kept prefix count
      // as one.
      if (std::find(kept.begin(), kept.end(), *text) != kept.end()) continue;
      reading.kept += text->size();
      kept.push_back(*text);
      // The texts past the bound cannot change what the kept ones decide.
      if (bound.max_items != 0 && kept.size() == bound.max_items) {
        // These elements are not type-checked: with a bound of 2, a, a, b, 5 gives a, b and no
        // error.
        if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
        break;
      }
      continue;
    }
    reading.kept += text->size();
    kept.push_back(*text);
  }
  return kept;
}

}  // namespace kld::app
