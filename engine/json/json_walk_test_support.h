// The part of the JSON test helpers that needs no test framework (the fuzz
// targets use it too): a byte source that hands out small chunks, and a
// canonical re-dump through the pull reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/json/json_io.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine::testing {

// Hands out a text `chunk` bytes at a time, honouring the bound as the
// session cache reader does.
class ChunkedSource final : public JsonByteSource {
 public:
  ChunkedSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  std::expected<std::span<const std::uint8_t>, CacheStreamError> next(std::size_t max) override {
    if (bound_ && pos_ >= *bound_) return std::unexpected(CacheStreamError::field_too_large());
    std::size_t n = std::min({chunk_, max, text_.size() - pos_});
    if (bound_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *bound_ - pos_));
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text_.data()) + pos_,
                                      n);
    pos_ += n;
    return out;
  }
  void set_bound(std::optional<std::uint64_t> end) override { bound_ = end; }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> bound_;
};

// Reads one value and writes it back compactly: keys in text order, numbers
// by their class.
inline std::expected<void, JsonError> dump_value(JsonReader& r, JsonOut& o) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case JsonToken::Object: {
      if (auto b = r.begin_object(); !b) return b;
      o.raw("{");
      bool first = true;
      for (;;) {
        const bool was_first = first;
        auto k = r.next_key(first);
        if (!k) return std::unexpected(k.error());
        if (!*k) break;
        if (!was_first) o.raw(",");
        o.string(**k).raw(":");
        if (auto v = dump_value(r, o); !v) return v;
      }
      o.raw("}");
      return {};
    }
    case JsonToken::Array: {
      if (auto b = r.begin_array(); !b) return b;
      o.raw("[");
      bool first = true;
      for (;;) {
        const bool was_first = first;
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (!was_first) o.raw(",");
        if (auto v = dump_value(r, o); !v) return v;
      }
      o.raw("]");
      return {};
    }
    case JsonToken::String: {
      auto s = r.read_string_view();
      if (!s) return std::unexpected(s.error());
      o.string(*s);
      return {};
    }
    case JsonToken::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      if (n->cls == JsonNumber::Class::PosInt) {
        o.u64(n->u);
      } else if (n->cls == JsonNumber::Class::NegInt) {
        o.i64(n->i);
      } else {
        o.f64_or_null(n->f);
      }
      return {};
    }
    case JsonToken::True:
    case JsonToken::False: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      o.boolean(*b);
      return {};
    }
    case JsonToken::Null: {
      if (auto n = r.read_null(); !n) return n;
      o.null();
      return {};
    }
    case JsonToken::End:
      return std::unexpected(r.error(JsonError::Kind::EofValue));
    case JsonToken::Other:
      break;
  }
  return std::unexpected(r.error_taking(JsonError::Kind::ExpectedValue));
}

// `fn` run with a reader over the text: in memory for chunk 0, else pulled
// `chunk` bytes at a time.
template <class F>
auto with_reader(const std::string& text, std::size_t chunk, F&& fn) {
  if (chunk == 0) {
    JsonReader r(text);
    return fn(r);
  }
  ChunkedSource src(text, chunk);
  JsonReader r(src);
  return fn(r);
}

// The canonical text of a whole document, or the reader's error message.
inline std::expected<std::string, std::string> canonical(JsonReader& r) {
  StringOutput out;
  CacheValueWriter w(out);
  JsonOut o(w);
  auto v = dump_value(r, o);
  if (v) v = r.finish();
  if (!v) return std::unexpected(v.error().message());
  return std::move(out.text());
}

}  // namespace kld::engine::testing
