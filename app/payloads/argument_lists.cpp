#include "app/payloads/argument_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace kld::app {

using engine::JsonError;
using engine::JsonReader;
using engine::JsonToken;

namespace {

// The texts of a list, packed while they are read (each after its length,
// 7 bits a byte): a list refused at its bound then costs about its bytes,
// not an owned text per element. The bytes grow in blocks, never by copying
// them all into a buffer twice the size.
class PackedTexts {
 public:
  void add(std::string_view text) {
    for (std::size_t n = text.size();; n >>= 7) {
      const auto low = static_cast<char>(n & 0x7F);
      if (n < 0x80) {
        bytes_.push_back(low);
        break;
      }
      bytes_.push_back(static_cast<char>(low | 0x80));
    }
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    ++count_;
  }
  std::size_t size() const { return count_; }
  std::vector<std::string> unpack() && {
    std::vector<std::string> out;
    out.reserve(count_);
    std::size_t at = 0;
    while (at < bytes_.size()) {
      std::size_t n = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(bytes_[at++]);
        n |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
      }
      const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
      out.emplace_back(from, from + static_cast<std::ptrdiff_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::deque<char> bytes_;
  std::size_t count_ = 0;
};

// One string ahead, kept under `bound` and the argument's bound.
std::expected<std::string_view, JsonError> read_bounded_string(JsonReader& r,
                                                               const TextBound& bound,
                                                               ArgReading& reading) {
  const std::size_t room = reading.limit - std::min(reading.kept, reading.limit);
  const bool own = bound.max_bytes != 0 && bound.max_bytes <= room;
  bool whole = true;
  auto text = r.read_string_prefix(own ? bound.max_bytes : room, whole);
  if (!text) return std::unexpected(text.error());
  if (!whole) {
    if (own) return std::unexpected(JsonError::refusal(bound.refusal));
    return std::unexpected(r.located(JsonError::invalid_value(
        "string " + engine::quote_json_for_error(*text),
        fmt::format("at most {} bytes of text in one argument", reading.limit))));
  }
  return *text;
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
    case JsonError::Kind::Refusal:
      return false;
    default:
      return true;
  }
}

JsonError whole_type_error(JsonReader& r, std::string_view expected) {
  auto t = r.peek_token();
  if (t && (*t == JsonToken::Object || *t == JsonToken::Array)) {
    const bool map = *t == JsonToken::Object;
    if (auto s = r.skip_value(); !s) return s.error();
    return r.located(JsonError::invalid_type(map ? "map" : "sequence", expected));
  }
  return r.type_error(expected);
}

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

std::expected<std::vector<std::string>, JsonError> read_text_list(JsonReader& r,
                                                                  const ListBound& bound,
                                                                  ArgReading& reading,
                                                                  bool stop_at_bound) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(whole_type_error(r, "a sequence"));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  PackedTexts packed;
  std::vector<std::string> distinct;
  bool first = true;
  const TextBound item{bound.max_item_bytes, bound.refusal};
  using Result = std::expected<std::vector<std::string>, JsonError>;
  // Refused: the rest of the array is not kept (nor read, when stopping).
  auto refuse = [&](JsonError e, bool element_read) -> Result {
    if (stop_at_bound && e.kind() == JsonError::Kind::Refusal) return std::unexpected(std::move(e));
    if (!element_read) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    }
    if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (bound.max_items != 0 && !bound.distinct && packed.size() == bound.max_items)
      return refuse(JsonError::refusal(bound.refusal), false);
    auto et = r.peek_token();
    if (!et) return std::unexpected(et.error());
    if (*et != JsonToken::String) {
      JsonError e = whole_type_error(r, "a string");
      if (is_syntax_error(e)) return std::unexpected(std::move(e));
      return refuse(std::move(e), true);
    }
    auto text = read_bounded_string(r, item, reading);
    if (!text) {
      if (is_syntax_error(text.error())) return std::unexpected(std::move(text.error()));
      return refuse(std::move(text.error()), true);
    }
    if (!bound.distinct) {
      reading.kept += text->size();
      packed.add(*text);
    } else if (std::find(distinct.begin(), distinct.end(), *text) == distinct.end()) {
      reading.kept += text->size();
      distinct.emplace_back(*text);
      // The texts past the bound cannot change what the kept ones decide.
      if (bound.max_items != 0 && distinct.size() == bound.max_items) {
        if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
        break;
      }
    }
  }
  if (bound.distinct) return distinct;
  return std::move(packed).unpack();
}

}  // namespace kld::app
