/*
 * Turns JSON values into C++ numbers, strings, UUIDs, digests, lists and enumeration indexes, and
 * builds the errors that the read_record template reports. Most readers take the same path: peek
 * at the token, refuse a wrong kind with a type error, take the value, then check its range or
 * form. They all advance the one JsonReader they are handed, and the first failure is returned at
 * once through std::expected. Errors made here from a value already taken pass through the
 * reader's located before they go back.
 */
#include "engine/json/json_values.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/json/json_writer.h"

namespace kld::engine {

namespace {

using K = JsonError::Kind;

// The caller must pass a max that fits T, since that check is all that keeps the cast from
// dropping bits. With u8 and max 0xFF, 255 is returned and 256 is an invalid value. A negative
// integer is an invalid value too, while a number classed as Float is an invalid type.
template <class T>
std::expected<T, JsonError> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view name) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Number) return std::unexpected(r.type_error(name));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->cls) {
    case JsonNumber::Class::PosInt:
      if (n->u > max)
        return std::unexpected(r.located(JsonError::invalid_value(describe_number(*n), name)));
      return static_cast<T>(n->u);
    case JsonNumber::Class::NegInt:
      return std::unexpected(r.located(JsonError::invalid_value(describe_number(*n), name)));
    case JsonNumber::Class::Float:
      break;
  }
  return std::unexpected(r.located(JsonError::invalid_type(describe_number(*n), name)));
}

// A digit's value by table: each entry has two UUIDs and digests are long.
constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
  // Signed elements, so that the -1 of a byte that is no hex digit survives the cast and callers
  // can test for a negative result.
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(hex_digit_value(c));
  return t;
}();

// The cast to unsigned char matters where char is signed: a byte of 0x80 or above would otherwise
// become a negative index.
int hex_digit(char c) { return HEX_VALUES[static_cast<unsigned char>(c)]; }

// Reads exactly N numbers of 0 to 255. Elements past N are skipped but still counted, so the
// length error gives the true size: for N = 16 and 18 elements, the last two are skipped and the
// error says 18. Those extra elements are not checked to be bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, JsonError> read_byte_array(JsonReader& r,
                                                                      std::string_view expected) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error(expected));
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::array<std::uint8_t, N> out{};
  std::uint64_t count = 0;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (count < N) {
      auto v = json_read_u8(r);
      if (!v) return std::unexpected(v.error());
      out[count] = *v;
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error());
    }
    ++count;
  }
  if (count != N) return std::unexpected(r.located(JsonError::invalid_length(count, expected)));
  return out;
}

}  // namespace

std::expected<std::uint8_t, JsonError> json_read_u8(JsonReader& r) {
  return read_unsigned<std::uint8_t>(r, 0xFF, "u8");
}
std::expected<std::uint16_t, JsonError> json_read_u16(JsonReader& r) {
  return read_unsigned<std::uint16_t>(r, 0xFFFF, "u16");
}
std::expected<std::uint32_t, JsonError> json_read_u32(JsonReader& r) {
  return read_unsigned<std::uint32_t>(r, 0xFFFF'FFFF, "u32");
}
std::expected<std::uint64_t, JsonError> json_read_u64(JsonReader& r) {
  return read_unsigned<std::uint64_t>(r, ~std::uint64_t{0}, "u64");
}

// Both integer classes are accepted, but a positive one arrives unsigned and may exceed the signed
// range. 9223372036854775807 is the largest that passes; one more is an invalid value instead of
// wrapping to a negative number.
std::expected<std::int64_t, JsonError> json_read_i64(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Number) return std::unexpected(r.type_error("i64"));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->cls) {
    case JsonNumber::Class::PosInt:
      if (n->u > 9'223'372'036'854'775'807ULL) {
        return std::unexpected(r.located(JsonError::invalid_value(describe_number(*n), "i64")));
      }
      return static_cast<std::int64_t>(n->u);
    case JsonNumber::Class::NegInt:
      return n->i;
    case JsonNumber::Class::Float:
      break;
  }
  return std::unexpected(r.located(JsonError::invalid_type(describe_number(*n), "i64")));
}

// Takes the number's floating value whatever its class, so integers are accepted here, unlike the
// integer readers, which refuse a Float.
std::expected<double, JsonError> json_read_f64(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Number) return std::unexpected(r.type_error("f64"));
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  return n->f;
}

std::expected<bool, JsonError> json_read_bool(JsonReader& r) { return r.read_bool(); }

std::expected<std::string, JsonError> json_read_string(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(r.type_error("a string"));
  auto s = r.read_string_view();
  if (!s) return std::unexpected(s.error());
  // Copied into an owning string, so the result does not depend on the view the reader handed out.
  return std::string(*s);
}

std::expected<std::string, JsonError> json_read_path(JsonReader& r) { return json_read_string(r); }

// Strips a wrapper by exact length, then decodes what is left. 45 characters are the 9 of the URN
// prefix plus 36, and 38 are two braces plus 36, so only the hyphenated form may be wrapped: 32
// bare digits in braces make 34 characters and give none.
std::optional<kld::base::Uuid> parse_uuid_text(std::string_view text) {
  // Only the first argument is folded to lower case, so the prefix has to be given in lower case.
  // "URN:UUID:" matches as well.
  auto lower_eq = [](std::string_view a, std::string_view prefix) {
    if (a.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::string_view body = text;
  if (text.size() == 45 && lower_eq(text, "urn:uuid:")) {
    body = text.substr(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && !(body.size() == 32 && body.data() == text.data())) return std::nullopt;
  kld::base::Uuid u;
  // Two digits a byte; the hyphens fall between bytes 3|4, 5|6, 7|8, 9|10.
  std::size_t at = 0;
  for (std::size_t byte = 0; byte < u.bytes.size(); ++byte) {
    // These offsets count the hyphens already passed: four bytes use 0 to 7, the hyphen sits at 8,
    // two bytes use 9 to 12, the next hyphen sits at 13, and so on. The length check above keeps
    // at + 1 inside the body.
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (body[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = hex_digit(body[at]);
    const int lo = hex_digit(body[at + 1]);
    // A bad digit is -1, and OR keeps its sign bit, so one test covers both digits.
    if ((hi | lo) < 0) return std::nullopt;
    u.bytes[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return u;
}

// Text that is a JSON string but no UUID is an invalid value that quotes the text; any other token
// is a type error.
std::expected<kld::base::Uuid, JsonError> json_read_uuid(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(r.type_error("a UUID string"));
  auto s = r.read_string_view();
  if (!s) return std::unexpected(s.error());
  auto u = parse_uuid_text(*s);
  if (!u) {
    return std::unexpected(
        r.located(JsonError::invalid_value("string " + quote_for_error(*s), "a UUID string")));
  }
  return *u;
}

std::expected<std::array<std::uint8_t, 16>, JsonError> json_read_bytes16(JsonReader& r) {
  return read_byte_array<16>(r, "an array of 16 bytes");
}

std::expected<std::array<std::uint8_t, 32>, JsonError> json_read_digest_array(JsonReader& r) {
  return read_byte_array<32>(r, "an array of 32 bytes");
}

std::expected<std::array<std::uint8_t, 32>, JsonError> read_sha256_hex(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::String) return std::unexpected(r.type_error("a string"));
  auto s = r.read_string_view();
  if (!s) return std::unexpected(s.error());
  std::array<std::uint8_t, 32> out{};
  // The length is settled before any digit is looked up, so the indexes up to 63 stay in range. A
  // wrong length and a bad digit end in the same error.
  bool good = s->size() == 64;
  for (std::size_t i = 0; good && i < 32; ++i) {
    const int hi = hex_digit((*s)[2 * i]);
    const int lo = hex_digit((*s)[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      good = false;
    } else {
      out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
  }
  if (!good) return std::unexpected(r.located(JsonError::custom("invalid SHA-256 hex")));
  return out;
}

// The token is checked here first so that a value of another kind is reported as not being "a
// sequence", before json_read_list opens the array.
std::expected<std::vector<std::uint32_t>, JsonError> json_read_u32_list(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  auto list = json_read_list(r, json_read_u32);
  if (!list) return std::unexpected(list.error());
  // std::unique drops only neighbouring duplicates, so the sort has to come first: [7,3,7] becomes
  // 3,7,7 and then 3,7.
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  return std::move(*list);
}

// Like the wrappers after it, this handles an explicit null, which gives an empty optional. A key
// missing from an object never gets here: read_record then leaves the member as it was
// constructed.
std::expected<std::optional<std::uint64_t>, JsonError> deserialize_option_u64(JsonReader& r) {
  return read_optional(r, json_read_u64);
}
std::expected<std::optional<std::int64_t>, JsonError> deserialize_option_i64(JsonReader& r) {
  return read_optional(r, json_read_i64);
}
std::expected<std::optional<std::uint32_t>, JsonError> deserialize_option_u32(JsonReader& r) {
  return read_optional(r, json_read_u32);
}
std::expected<std::optional<double>, JsonError> deserialize_option_f64(JsonReader& r) {
  return read_optional(r, json_read_f64);
}
std::expected<std::optional<bool>, JsonError> deserialize_option_bool(JsonReader& r) {
  return read_optional(r, json_read_bool);
}
// An empty JSON string gives an optional that holds an empty string, not an empty optional.
std::expected<std::optional<std::string>, JsonError> deserialize_option_string(JsonReader& r) {
  return read_optional(r, json_read_string);
}
// The digest is expected as an array of 32 numbers; the hex text form is read by read_sha256_hex.
std::expected<std::optional<std::array<std::uint8_t, 32>>, JsonError> deserialize_option_digest(
    JsonReader& r) {
  return read_optional(r, json_read_digest_array);
}

// Has no reader at hand, so its error carries no position from one; json_read_enum adds it with
// located.
std::expected<std::size_t, JsonError> enum_index_from_text(std::string_view text,
                                                           const std::string_view* texts,
                                                           std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (detail::same_key(texts[i], text)) return i;
  }
  return std::unexpected(JsonError::unknown_variant(text, texts, count));
}

// Accepts "Warning" or {"Warning":null}, both giving index 1 in the health status table. The byte
// ahead is checked before each step of the object form, so that end of input and an unexpected
// byte get their own errors.
std::expected<std::size_t, JsonError> json_read_enum(JsonReader& r, const std::string_view* texts,
                                                     std::size_t count) {
  auto c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c == -1) return std::unexpected(r.error(K::EofValue));
  if (*c == '"') {
    auto s = r.read_string_view();
    if (!s) return std::unexpected(s.error());
    auto i = enum_index_from_text(*s, texts, count);
    if (!i) return std::unexpected(r.located(i.error()));
    return *i;
  }
  if (*c != '{') return std::unexpected(r.error_taking(K::ExpectedValue));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c == -1) return std::unexpected(r.error(K::EofObject));
  // Also stops an empty object, whose closing brace is not a quotation mark.
  if (*c != '"') return std::unexpected(r.error_taking(K::ExpectedValue));
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(key.error());
  // The key is matched before the reader moves on to the value, so an unknown variant is reported
  // ahead of a value that is not null.
  auto i = enum_index_from_text(**key, texts, count);
  if (!i) return std::unexpected(r.located(i.error()));
  if (auto n = r.read_null(); !n) return std::unexpected(n.error());
  c = r.peek();
  if (!c) return std::unexpected(c.error());
  if (*c == -1) return std::unexpected(r.error(K::EofObject));
  // Only the closing brace may follow the null, so a second member is refused here. The next_key
  // call after this takes the brace.
  if (*c != '}') return std::unexpected(r.error_taking(K::ExpectedValue));
  auto end = r.next_key(first);
  if (!end) return std::unexpected(end.error());
  return *i;
}

// The index is cast straight to the enumerator, so the text table must keep the order of the
// enum's declaration.
std::expected<WindowsHealthStatus, JsonError> read_disk_health_status(JsonReader& r) {
  return read_enum_as<WindowsHealthStatus>(r, WINDOWS_HEALTH_STATUS_TEXTS);
}

namespace detail {

ReadResult record_type_error(JsonReader& r, std::string_view type_name) {
  return std::unexpected(r.type_error(type_name));
}

// min falls below max when a record ends in Default members, which the array form may leave off.
// Eight members with two such at the end read "with 6 to 8 elements"; with none, "with 8
// elements".
JsonError record_length_error(JsonReader& r, std::uint64_t found, std::size_t min, std::size_t max,
                              std::string_view type_name) {
  const std::string expected = min == max
                                   ? fmt::format("{} with {} elements", type_name, max)
                                   : fmt::format("{} with {} to {} elements", type_name, min, max);
  return r.located(JsonError::invalid_length(found, expected));
}

// Called with found equal to the member count and one more element known to be there, hence the
// skip before the first next_element. With 4 members and 6 elements, found goes 4, 5, 6. If a
// surplus element cannot be skipped, that error is returned in place of the length error.
JsonError record_too_long(JsonReader& r, std::uint64_t found, std::size_t min, std::size_t max,
                          std::string_view type_name, bool first) {
  // The element after the last member is ahead: count it and the rest.
  for (;;) {
    if (auto s = r.skip_value(); !s) return s.error();
    ++found;
    auto more = r.next_element(first);
    if (!more) return more.error();
    if (!*more) break;
  }
  return record_length_error(r, found, min, max, type_name);
}

JsonError unknown_field(JsonReader& r, std::string_view key, const std::string_view* keys,
                        std::size_t count) {
  return r.located(JsonError::unknown_field(key, keys, count));
}

}  // namespace detail

}  // namespace kld::engine
