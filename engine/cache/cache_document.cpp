/*
 * Walks the frame of a cache document and leaves the content to callbacks. read_cache_document
 * passes each member to the visitor, which can call read_cache_entries for the array. The two
 * writers at the end produce single header values.
 */
#include "engine/cache/cache_document.h"

#include "engine/json/json_writer.h"

namespace kld::engine {

ReadResult read_cache_document(JsonReader& r, CacheDocumentVisitor& visitor) {
  auto c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return std::unexpected(r.type_error("a release scan session object"));
  if (auto b = r.begin_object(); !b) return b;
  bool first = true;
  for (;;) {
    visitor.before_key(r);
    auto key = r.next_key(first);
    // Runs before the result is checked, so whatever before_key set up is undone on a failed key
    // and at the closing brace too.
    visitor.after_key(r);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto m = visitor.member(r, **key); !m) return m;
  }
  return visitor.finish(r);
}

std::expected<std::uint64_t, JsonError> read_cache_entries(
    JsonReader& r, std::uint64_t entry_window,
    const std::function<ReadResult(JsonReader&, std::uint64_t)>& visit) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::uint64_t count = 0;
  bool first = true;
  for (;;) {
    // Armed afresh for each round, so the window slides: a long array passes as long as no single
    // element exceeds it.
    r.arm_bound(entry_window);
    auto more = r.next_element(first);
    if (!more) {
      r.disarm_bound();
      return std::unexpected(more.error());
    }
    if (!*more) {
      r.disarm_bound();
      return count;
    }
    auto v = visit(r, count);
    r.disarm_bound();
    if (!v) return std::unexpected(v.error());
    ++count;
  }
}

std::expected<void, CacheStreamError> write_cache_string(OutputBuffer& out, std::string_view text) {
  // A writer per value gives each header value the full budget.
  CacheValueWriter w(out, CACHE_HEADER_VALUE_BUDGET);
  JsonOut o(w);
  o.string(text);
  return o.status();
}

std::expected<void, CacheStreamError> write_cache_u32(OutputBuffer& out, std::uint32_t value) {
  CacheValueWriter w(out, CACHE_HEADER_VALUE_BUDGET);
  JsonOut o(w);
  o.u64(value);
  return o.status();
}

}  // namespace kld::engine
