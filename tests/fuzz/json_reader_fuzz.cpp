// fuzz-deps: kld_engine_json
// The JSON pull reader on arbitrary bytes, in memory and pulled through a
// byte source in small chunks under a bound: every value is walked, skipped
// and captured. A text that reads must read the same whatever the chunking,
// and its compact re-dump must read back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/json/json_io.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace {

using namespace kld::engine;

// Hands out the text a few bytes at a time, refusing to pass the bound.
class ChunkedSource final : public JsonByteSource {
 public:
  ChunkedSource(std::string_view text, std::size_t chunk) : text_(text), chunk_(chunk) {}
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
  std::string_view text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> bound_;
};

// Reads one value and writes it compactly, keys in text order.
std::expected<void, JsonError> dump(JsonReader& r, JsonOut& o) {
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
        if (auto v = dump(r, o); !v) return v;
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
        if (auto v = dump(r, o); !v) return v;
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
    case JsonToken::Null:
      if (auto n = r.read_null(); !n) return n;
      o.null();
      return {};
    case JsonToken::End:
      return std::unexpected(r.error(JsonError::Kind::EofValue));
    case JsonToken::Other:
      break;
  }
  // Names the value ahead, consuming it.
  return std::unexpected(r.type_error("a value"));
}

// The compact text of the whole document, or the error's message.
std::optional<std::string> canonical(JsonReader& r, std::string* error) {
  StringOutput out;
  CacheValueWriter w(out);
  JsonOut o(w);
  auto v = dump(r, o);
  if (v) v = r.finish();
  if (!v) {
    *error = v.error().message();
    return std::nullopt;
  }
  if (!o.ok()) std::abort();  // every decoded string is UTF-8
  return std::move(out.text());
}

std::optional<std::string> canonical_of(std::string_view text, std::size_t chunk,
                                        std::string* error) {
  if (chunk == 0) {
    JsonReader r(text);
    return canonical(r, error);
  }
  ChunkedSource src(text, chunk);
  JsonReader r(src);
  return canonical(r, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size and the bound; the rest is the text.
  const std::size_t chunk = 1 + data[0] % 7;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string error_in_memory, error_chunked;
  const auto whole = canonical_of(text, 0, &error_in_memory);
  const auto chunked = canonical_of(text, chunk, &error_chunked);
  // The chunking changes nothing: the same text, or the same error where the
  // reader stood.
  if (whole != chunked || error_in_memory != error_chunked) std::abort();
  if (whole) {
    std::string again_error;
    const auto again = canonical_of(*whole, 0, &again_error);
    if (!again || *again != *whole) std::abort();
  }

  // Skipping and capturing walk the same grammar; a captured value reads as
  // the value itself.
  {
    JsonReader r(text);
    std::string captured;
    if (auto at = r.capture_value(captured); at && r.finish()) {
      std::string error;
      if (canonical_of(captured, 0, &error) != whole) std::abort();
    }
  }
  {
    ChunkedSource src(text, chunk);
    JsonReader r(src);
    if (auto c = r.peek(); c) {
      r.arm_bound(data[0]);
      (void)r.skip_value();
      r.disarm_bound();
    }
  }
  return 0;
}
