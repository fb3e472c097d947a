/*
 * Writes the members of JSON reply objects, with one function per kind of value. A field function
 * has ObjectWriter::member write the comma, key and colon, writes its value to the JsonOut that
 * comes back, and returns that JsonOut's status. Errors are sticky, so the steps in between go
 * unchecked. Nested objects share the JsonOut but have their own comma flag, so an inner object
 * must be ended before the outer one gets its next member.
 */
#include "engine/json/reply_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/json/json_string.h"

namespace kld::engine {

// The caller must write exactly one value before the next call, since the comma depends only on
// whether a member came before. A key that is too long or needs escaping takes the slower branch
// with the same punctuation.
JsonOut& ObjectWriter::member(std::string_view key) {
  // Keys are the records' own plain ASCII names, which the escape routine
  // would leave as they are: written with their punctuation in one piece.
  char buf[64];
  // The 4 bytes held back are the comma, two quotes and the colon, so a key of 60 bytes just fills
  // the 64-byte buffer. An empty key counts as plain, as all_of is true for an empty range.
  const bool plain = key.size() <= sizeof buf - 4 &&
                     std::all_of(key.begin(), key.end(), [](char c) { return json_plain_byte(c); });
  if (plain) {
    std::size_t n = 0;
    if (!first_) buf[n++] = ',';
    buf[n++] = '"';
    std::memcpy(buf + n, key.data(), key.size());
    n += key.size();
    buf[n++] = '"';
    buf[n++] = ':';
    // The buffer has no terminating zero, so the length goes along: a second member named ab takes
    // n = 6 bytes.
    o_->raw(std::string_view(buf, n));
  } else {
    if (!first_) o_->raw(",");
    o_->string(key).raw(":");
  }
  first_ = false;
  return *o_;
}

void write_json(JsonOut& o, const JsonExtent& v) {
  o.raw("{\"offset\":").u64(v.offset).raw(",\"length\":").u64(v.length).raw("}");
}

// The status covers everything written to the shared JsonOut so far, so an earlier failure shows
// here too.
ReplyStatus write_string_field(ObjectWriter& w, std::string_view key, std::string_view text) {
  w.member(key).string(text);
  return w.status();
}

ReplyStatus write_optional_string_field(ObjectWriter& w, std::string_view key,
                                        const std::optional<std::string>& text) {
  // Absent and empty stay apart: nullopt becomes null, an empty string two quotes. The view
  // borrows the caller's string for this call only.
  return write_optional_str_field(w, key,
                                  text ? std::optional<std::string_view>(*text) : std::nullopt);
}

ReplyStatus write_optional_str_field(ObjectWriter& w, std::string_view key,
                                     std::optional<std::string_view> text) {
  JsonOut& o = w.member(key);
  if (text) {
    o.string(*text);
  } else {
    o.null();
  }
  return w.status();
}

ReplyStatus write_bool_field(ObjectWriter& w, std::string_view key, bool v) {
  w.member(key).boolean(v);
  return w.status();
}

ReplyStatus write_optional_bool_field(ObjectWriter& w, std::string_view key,
                                      std::optional<bool> v) {
  w.member(key).opt_bool(v);
  return w.status();
}

ReplyStatus write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t v) {
  w.member(key).u64(v);
  return w.status();
}

ReplyStatus write_u64_text_field(ObjectWriter& w, std::string_view key, std::uint64_t v) {
  // Digits need no escaping, so the quotes are written raw. A reader that holds JSON numbers as
  // doubles keeps a quoted value exact even above 2^53.
  w.member(key).raw("\"").u64(v).raw("\"");
  return w.status();
}

ReplyStatus write_f64_field(ObjectWriter& w, std::string_view key, double v) {
  w.member(key).f64_or_null(v);
  return w.status();
}

ReplyStatus write_optional_f64_field(ObjectWriter& w, std::string_view key,
                                     std::optional<double> v) {
  w.member(key).f64_or_null(v);
  return w.status();
}

void write_text_list(JsonOut& o, std::span<const std::string> texts) {
  o.raw("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(texts[i]);
  }
  o.raw("]");
}

ReplyStatus write_string_list_field(ObjectWriter& w, std::string_view key,
                                    std::span<const std::string> texts) {
  write_text_list(w.member(key), texts);
  return w.status();
}

ReplyStatus write_optional_string_list_field(ObjectWriter& w, std::string_view key,
                                             const std::optional<std::vector<std::string>>& texts) {
  JsonOut& o = w.member(key);
  if (texts) {
    write_text_list(o, *texts);
  } else {
    o.null();
  }
  return w.status();
}

ReplyStatus write_u32_list_field(ObjectWriter& w, std::string_view key,
                                 std::span<const std::uint32_t> values) {
  JsonOut& o = w.member(key);
  o.raw("[");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) o.raw(",");
    o.u64(values[i]);
  }
  o.raw("]");
  return w.status();
}

ReplyStatus write_text_pair_field(ObjectWriter& w, std::string_view key,
                                  const std::array<std::string, 2>& texts) {
  write_text_list(w.member(key), texts);
  return w.status();
}

ReplyStatus write_extent_pair_field(ObjectWriter& w, std::string_view key,
                                    const std::array<JsonExtent, 2>& extents) {
  JsonOut& o = w.member(key);
  o.raw("[");
  write_json(o, extents[0]);
  o.raw(",");
  write_json(o, extents[1]);
  o.raw("]");
  return w.status();
}

ReplyStatus write_range_field(ObjectWriter& w, std::string_view key, const JsonExtent& extent) {
  write_json(w.member(key), extent);
  return w.status();
}

ReplyStatus write_count_map_field(ObjectWriter& w, std::string_view key,
                                  std::span<const std::pair<std::string, std::uint64_t>> counts) {
  using Entry = std::pair<std::string, std::uint64_t>;
  // std::string compares bytes as unsigned values, so upper-case letters come before lower-case
  // ones and non-ASCII keys after both.
  auto by_key = [](const Entry* a, const Entry* b) { return a->first < b->first; };
  // The store hands its counts sorted; anything else is put in order here.
  std::vector<const Entry*> order;
  order.reserve(counts.size());
  // Sorting pointers leaves the caller's entries where they are and copies no strings.
  for (const Entry& e : counts) order.push_back(&e);
  // The check is linear, so sorted input skips the sort. Equal keys keep their given order and are
  // all written.
  if (!std::is_sorted(order.begin(), order.end(), by_key)) {
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  JsonOut& o = w.member(key);
  o.raw("{");
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) o.raw(",");
    // These keys are data rather than fixed member names, so they go through the escape routine.
    o.string(order[i]->first).raw(":").u64(order[i]->second);
  }
  o.raw("}");
  return w.status();
}

}  // namespace kld::engine
