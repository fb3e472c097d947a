// The frame of a session cache document: the top-level object, whose members
// the session cache reads, and its "entries" array, handed on one element at
// a time under a per-entry bound. Also the writers of the plain header values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/json/json_io.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::engine {

// What the session cache does with the members of its document.
class CacheDocumentVisitor {
 public:
  virtual ~CacheDocumentVisitor() = default;
  // Around the separator, the key and its colon (the session cache bounds
  // keys here).
  virtual void before_key(JsonReader&) {}
  virtual void after_key(JsonReader&) {}
  // Reads (or skips) the value of one member.
  virtual ReadResult member(JsonReader& r, std::string_view key) = 0;
  // After the closing brace: the checks of the whole document.
  virtual ReadResult finish(JsonReader&) { return {}; }
};

// The top-level value must be an object; an array or anything else is
// refused at once.
ReadResult read_cache_document(JsonReader& r, CacheDocumentVisitor& visitor);

// Reads the "entries" array: before each element (its separator included)
// the bound is armed `entry_window` bytes ahead and disarmed after it, also
// when it failed. `visit` gets the reader and the element's index. Returns
// the number of elements.
std::expected<std::uint64_t, JsonError> read_cache_entries(
    JsonReader& r, std::uint64_t entry_window,
    const std::function<ReadResult(JsonReader&, std::uint64_t)>& visit);

// The plain header values, each under the header budget.
std::expected<void, CacheStreamError> write_cache_string(OutputBuffer& out, std::string_view text);
std::expected<void, CacheStreamError> write_cache_u32(OutputBuffer& out, std::uint32_t value);

}  // namespace kld::engine
