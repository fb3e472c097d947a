// The texts and lists of texts that a command's arguments carry, read under
// their bounds while they stream in: the one reader of every list, whether it
// is an argument of its own (`ids`, `parent`) or a member of a record (a
// selection scope's `ids` or `parent`, a query's `folder`). A list past its
// bound is refused with the command's own text once the element past it is
// met, so a list of any length costs no more than its bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_error.h"
#include "engine/json/json_reader.h"

namespace kld::app {

// The text one record argument may keep in all (its texts and the elements
// of its lists). Every record the front end sends is far smaller: a query's
// longest members (4096 bytes of search, 128 folder names of 4096 bytes)
// take well under 4 MiB even with every byte escaped.
inline constexpr std::size_t MAX_RECORD_TEXT_BYTES = 4u << 20;
// A key longer than this names no member; it is kept cut to this length.
inline constexpr std::size_t MAX_ARGUMENT_KEY_BYTES = 1024;

// What reading one argument keeps count of.
struct ArgReading {
  // Inside a selection scope, whose over-long arrays name the number of
  // elements taken.
  bool nested = false;
  // Bytes of text kept so far, and how many may be.
  std::size_t kept = 0;
  std::size_t limit = SIZE_MAX;
};

// A text's bound: at most `max_bytes` bytes (0: only the argument's own
// bound), else the command's `refusal`.
struct TextBound {
  std::size_t max_bytes = 0;
  std::string_view refusal = {};
};

// A list's bound: at most `max_items` elements (0: none), each at most
// `max_item_bytes` bytes (0: only the argument's own bound). Past either, the
// command's `refusal`. A `distinct` list keeps each text once, in the order
// it first came, and reads no more texts once `max_items` different ones are
// kept (nothing is refused).
struct ListBound {
  std::size_t max_items = 0;
  std::size_t max_item_bytes = 0;
  std::string_view refusal = {};
  bool distinct = false;
};

// Malformed JSON (or a failing stream): nothing more can be read. Every
// other error is the value's own, after which the reader stands past it.
bool is_syntax_error(const engine::JsonError& e);

// A type error for the value ahead, the whole value taken (the reader's own
// type error takes only the first byte of an object or array).
engine::JsonError whole_type_error(engine::JsonReader& r, std::string_view expected);

// Skips what is left of the array being read, and its end.
std::expected<void, engine::JsonError> skip_rest_of_array(engine::JsonReader& r, bool& first);
// Counts the elements left in an array (the one ahead included) to its end.
std::expected<std::uint64_t, engine::JsonError> count_rest_of_array(engine::JsonReader& r,
                                                                    bool& first);

// A JSON string kept under `bound` and the argument's own bound ("a string"
// when it is none). A text past `bound` is its refusal; past the argument's
// bound, an invalid value.
std::expected<std::string, engine::JsonError> read_kept_text(engine::JsonReader& r,
                                                             const TextBound& bound,
                                                             ArgReading& reading);

// An array of strings ("a sequence") under `bound`. With `stop_at_bound` the
// reading ends at the element past the bound, inside the array, and the
// caller reads nothing more; otherwise the rest is read through without
// being kept. A bad element is its error once the array is read through.
std::expected<std::vector<std::string>, engine::JsonError> read_text_list(engine::JsonReader& r,
                                                                          const ListBound& bound,
                                                                          ArgReading& reading,
                                                                          bool stop_at_bound);

}  // namespace kld::app
