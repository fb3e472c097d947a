// The texts and lists of texts that a command's arguments carry, read under
// their bounds while they stream in: the one reader of every list, whether it
// is an argument of its own (`ids`, `parent`) or a member of a record (a
// selection scope's `ids` or `parent`, a query's `folder`). The bounds are
// the commands' own, checked by them in their turn, after the arguments are
// read: a list or text past its bound keeps nothing past it but the mark
// that it was over, so a list of any length costs no more than its bound
// and the command still refuses it where its other checks put it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_list.h"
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
// bound). A longer text is kept cut a little past the bound (never inside a
// character), so that it is still longer than the command allows.
struct TextBound {
  std::size_t max_bytes = 0;
};

// A list's bound: at most `max_items` elements (0: none), each at most
// `max_item_bytes` bytes (0: only the argument's own bound; a longer one is
// kept as TextBound says). A longer list keeps its first `max_items` texts
// and one empty text standing for the rest, whose elements are read through
// (each must still be a string) without being kept: the command counts one
// more than it allows. A `distinct` list keeps each text once, in the order
// it first came, and reads no more texts once `max_items` different ones are
// kept.
struct ListBound {
  std::size_t max_items = 0;
  std::size_t max_item_bytes = 0;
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
// when it is none). A text past the argument's bound is an invalid value.
std::expected<std::string, engine::JsonError> read_kept_text(engine::JsonReader& r,
                                                             const TextBound& bound,
                                                             ArgReading& reading);

// An array of strings ("a sequence") under `bound`. A bad element is its
// error once the array is read through.
std::expected<base::TextList, engine::JsonError> read_text_list(engine::JsonReader& r,
                                                                const ListBound& bound,
                                                                ArgReading& reading);

}  // namespace kld::app
