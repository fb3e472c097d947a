#include "app/command/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/payloads/argument_records.h"
#include "app/payloads/ext_requests_decode.h"
#include "engine/json/json_values.h"

namespace kld::app {

using kld::engine::JsonError;
using kld::engine::JsonPosition;
using kld::engine::JsonReader;
using kld::engine::JsonToken;

namespace {

// Malformed JSON (or a failing stream): the arguments cannot be read at all,
// which is told under the first key. Every other error is one member's.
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
    default:
      return true;
  }
}

// What reading one member gave.
struct Outcome {
  enum class Kind : std::uint8_t { Value, Failed, Bounded };
  Kind kind = Kind::Value;
  CommandArgs::Value value;
  // Failed: the member's error; Bounded: the command's refusal of a list
  // longer than its bound.
  std::string failure;
};

Outcome failed(std::string text) { return {Outcome::Kind::Failed, {}, std::move(text)}; }

// A reading error: the whole request's when the JSON is malformed, else the
// member's failure.
std::expected<Outcome, JsonError> error_of(JsonError e, const ArgSpec& arg,
                                           std::string_view command) {
  if (is_syntax_error(e)) return std::unexpected(std::move(e));
  return failed(invalid_args_text(arg.key, command, e.text()));
}

template <class T>
std::expected<Outcome, JsonError> value_of(std::expected<T, JsonError> v, const ArgSpec& arg,
                                           std::string_view command) {
  if (!v) return error_of(std::move(v.error()), arg, command);
  return Outcome{Outcome::Kind::Value, CommandArgs::Value(std::move(*v)), {}};
}

// Every integer kind is held as u64 once its own range was checked.
template <class T>
std::expected<Outcome, JsonError> number_of(std::expected<T, JsonError> v, const ArgSpec& arg,
                                            std::string_view command) {
  if (!v) return error_of(std::move(v.error()), arg, command);
  return Outcome{Outcome::Kind::Value, CommandArgs::Value(static_cast<std::uint64_t>(*v)), {}};
}

// A type error for the value ahead, the whole value taken. (The reader's own
// type error takes only the first byte of an object or array.)
JsonError whole_type_error(JsonReader& r, std::string_view expected) {
  auto t = r.peek_token();
  if (t && (*t == JsonToken::Object || *t == JsonToken::Array)) {
    const bool map = *t == JsonToken::Object;
    if (auto s = r.skip_value(); !s) return s.error();
    return JsonError::invalid_type(map ? "map" : "sequence", expected);
  }
  return r.type_error(expected);
}

// The word a scalar kind's type error names.
std::string_view expected_word(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return "a string";
    case ArgKind::Bool:
    case ArgKind::OptBool:
      return "a boolean";
    case ArgKind::U32:
    case ArgKind::OptU32:
      return "u32";
    case ArgKind::U16:
      return "u16";
    default:
      return "u64";
  }
}

// Skips the elements left in the array being read, and its end.
std::expected<void, JsonError> skip_rest_of_array(JsonReader& r, bool& first) {
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto s = r.skip_value(); !s) return s;
  }
}

// The texts of a list, packed while they are read (each after its length,
// 7 bits a byte): a list refused at its bound then costs about its bytes,
// not an owned text per element.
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
    bytes_.append(text);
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
      out.emplace_back(bytes_, at, n);
      at += n;
    }
    return out;
  }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

// An array of strings under the bound of `arg`. The array is read whole
// unless the bound refuses it: then the reader stops at the element past
// the bound when `may_stop` holds (nothing before it in table order can
// still decide the answer), and else skips the rest without keeping it.
std::expected<Outcome, JsonError> read_text_list(JsonReader& r, const ArgSpec& arg,
                                                 std::string_view command, bool may_stop) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return error_of(whole_type_error(r, "a sequence"), arg, command);
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  PackedTexts packed;
  std::vector<std::string> distinct;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (arg.max_items != 0 && !arg.distinct && packed.size() == arg.max_items) {
      Outcome refused{Outcome::Kind::Bounded, {}, std::string(arg.too_many)};
      if (may_stop) return refused;
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
      return refused;
    }
    auto et = r.peek_token();
    if (!et) return std::unexpected(et.error());
    if (*et != JsonToken::String) {
      JsonError e = whole_type_error(r, "a string");
      if (is_syntax_error(e)) return std::unexpected(e);
      if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
      return failed(invalid_args_text(arg.key, command, e.text()));
    }
    auto text = r.read_string_view();
    if (!text) return std::unexpected(text.error());
    if (!arg.distinct) {
      packed.add(*text);
    } else if (std::find(distinct.begin(), distinct.end(), *text) == distinct.end()) {
      distinct.emplace_back(*text);
      // The texts past the bound cannot change what the kept ones decide.
      if (arg.max_items != 0 && distinct.size() == arg.max_items) {
        if (auto s = skip_rest_of_array(r, first); !s) return std::unexpected(s.error());
        break;
      }
    }
  }
  std::vector<std::string> texts = arg.distinct ? std::move(distinct) : std::move(packed).unpack();
  return Outcome{Outcome::Kind::Value, CommandArgs::Value(std::move(texts)), {}};
}

template <class T>
using RecordDecoder = ArgResult<T> (*)(std::string_view, JsonPosition);

template <class T>
std::expected<Outcome, JsonError> decode_record_text(const std::string& json, JsonPosition at,
                                                     RecordDecoder<T> decode, const ArgSpec& arg,
                                                     std::string_view command) {
  auto v = decode(json, at);
  if (!v) return failed(invalid_args_text(arg.key, command, v.error().text()));
  return Outcome{Outcome::Kind::Value, CommandArgs::Value(RecordValue(std::move(*v))), {}};
}

// A record is held as its text while its own decoder reads it: the record
// decoders examine the members in key order, not in the order they came.
std::expected<Outcome, JsonError> read_record(JsonReader& r, const ArgSpec& arg,
                                              std::string_view command) {
  std::string json;
  auto at = r.capture_value(json);
  if (!at) return std::unexpected(at.error());
  switch (arg.kind) {
    case ArgKind::QueryStamp:
    case ArgKind::OptQueryStamp:
      return decode_record_text(json, *at, &decode_query_stamp, arg, command);
    case ArgKind::SelectionToken:
    case ArgKind::OptSelectionToken:
      return decode_record_text(json, *at, &decode_selection_token, arg, command);
    case ArgKind::QueryTicket:
      return decode_record_text(json, *at, &decode_query_ticket, arg, command);
    case ArgKind::CandidateQuery:
      return decode_record_text(json, *at, &decode_candidate_query, arg, command);
    case ArgKind::SelectionScope:
      return decode_record_text(json, *at, &decode_selection_scope, arg, command);
    case ArgKind::ExtPreviewSelection:
      return decode_record_text(json, *at, &decode_ext_preview_selection, arg, command);
    case ArgKind::ExtPreviewRequest:
      return decode_record_text(json, *at, &decode_ext_preview_request, arg, command);
    case ArgKind::ExtRecoverRequest:
      return decode_record_text(json, *at, &decode_ext_recover_request, arg, command);
    default:
      std::abort();
  }
}

std::expected<Outcome, JsonError> read_member(JsonReader& r, const ArgSpec& arg,
                                              std::string_view command, bool may_stop) {
  using namespace kld::engine;
  if (arg_kind_optional(arg.kind)) {
    auto t = r.peek_token();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonToken::Null) {
      if (auto n = r.read_null(); !n) return std::unexpected(n.error());
      return Outcome{};
    }
  }
  switch (arg.kind) {
    case ArgKind::TextList:
    case ArgKind::OptTextList:
    case ArgKind::Text:
    case ArgKind::OptText:
    case ArgKind::Bool:
    case ArgKind::OptBool:
    case ArgKind::U64:
    case ArgKind::OptU64:
    case ArgKind::Size:
    case ArgKind::U32:
    case ArgKind::OptU32:
    case ArgKind::U16:
      break;
    default:
      return read_record(r, arg, command);
  }
  if (arg.kind != ArgKind::TextList && arg.kind != ArgKind::OptTextList) {
    auto t = r.peek_token();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonToken::Object || *t == JsonToken::Array)
      return error_of(whole_type_error(r, expected_word(arg.kind)), arg, command);
  }
  switch (arg.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: {
      auto text = json_read_string(r);
      // A file name never holds U+0000: such a path would be cut short where
      // the system reads it, and name another file.
      if (text && !arg.unusable_path.empty() && text->find('\0') != std::string::npos)
        return failed(std::string(arg.unusable_path));
      return value_of(std::move(text), arg, command);
    }
    case ArgKind::Bool:
    case ArgKind::OptBool:
      return value_of(json_read_bool(r), arg, command);
    case ArgKind::U64:
    case ArgKind::OptU64:
    case ArgKind::Size:
      return value_of(json_read_u64(r), arg, command);
    case ArgKind::U32:
    case ArgKind::OptU32:
      return number_of(json_read_u32(r), arg, command);
    case ArgKind::U16:
      return number_of(json_read_u16(r), arg, command);
    default:
      return read_text_list(r, arg, command, may_stop);
  }
}

struct Decoded {
  std::expected<CommandArgs, std::string> args;
  // The reading ended inside the object (a list refused at its bound).
  bool stopped = false;
};

Decoded decode_members(const CommandSpec& spec, JsonReader& r) {
  const std::size_t n = spec.args.size();
  auto unreadable = [&](const JsonError& e) {
    return Decoded{std::unexpected(invalid_args_text(spec.args.front().key, spec.name, e.text())),
                   true};
  };
  r.quote_found_strings_as_json(true);
  auto t = r.peek_token();
  if (!t) return unreadable(t.error());
  if (*t != JsonToken::Object) return unreadable(r.type_error("a map"));
  if (auto b = r.begin_object(); !b) return unreadable(b.error());
  std::vector<Outcome> slots(n);
  std::vector<bool> seen(n, false);
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return unreadable(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && spec.args[i].key != **key) ++i;
    if (i == n) {
      // Members that no argument names are ignored.
      if (auto s = r.skip_value(); !s) return unreadable(s.error());
      continue;
    }
    // Whether every argument before this one is already read and good, so
    // that a refusal of this one is the answer whatever follows.
    bool decided = true;
    for (std::size_t k = 0; k < i && decided; ++k)
      decided = seen[k] && slots[k].kind == Outcome::Kind::Value;
    auto got = read_member(r, spec.args[i], spec.name, decided);
    if (!got) return unreadable(got.error());
    // A later duplicate key replaces the earlier one.
    slots[i] = std::move(*got);
    seen[i] = true;
    if (slots[i].kind == Outcome::Kind::Bounded && decided)
      return Decoded{std::unexpected(std::move(slots[i].failure)), true};
  }
  std::vector<CommandArgs::Value> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ArgSpec& arg = spec.args[i];
    if (!seen[i]) {
      if (!arg_kind_optional(arg.kind))
        return Decoded{std::unexpected(invalid_args_text(
            arg.key, spec.name,
            fmt::format("command {} missing required key {}", spec.name, arg.key)))};
      values.emplace_back();
      continue;
    }
    if (slots[i].kind != Outcome::Kind::Value)
      return Decoded{std::unexpected(std::move(slots[i].failure))};
    values.push_back(std::move(slots[i].value));
  }
  return Decoded{CommandArgs(spec, std::move(values))};
}

}  // namespace

void CommandArgs::misuse() { std::abort(); }

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            JsonReader& r) {
  if (spec.args.empty()) return CommandArgs(spec, {});
  return decode_members(spec, r).args;
}

std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            std::string_view args_json) {
  if (spec.args.empty()) return CommandArgs(spec, {});
  JsonReader r(args_json);
  Decoded d = decode_members(spec, r);
  if (d.stopped) return std::move(d.args);
  // Nothing but whitespace may follow the object, also when a member failed.
  if (auto f = r.finish(); !f)
    return std::unexpected(invalid_args_text(spec.args.front().key, spec.name, f.error().text()));
  return std::move(d.args);
}

const CommandArgs::Value& CommandArgs::value(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i)
    if (spec_->args[i].key == key) return values_[i];
  misuse();
}

const std::string& CommandArgs::text(std::string_view key) const {
  const auto* v = std::get_if<std::string>(&value(key));
  if (!v) misuse();
  return *v;
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return text(key);
}

bool CommandArgs::flag(std::string_view key) const {
  const auto* v = std::get_if<bool>(&value(key));
  if (!v) misuse();
  return *v;
}

std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return flag(key);
}

std::uint64_t CommandArgs::number(std::string_view key) const {
  const auto* v = std::get_if<std::uint64_t>(&value(key));
  if (!v) misuse();
  return *v;
}

std::optional<std::uint64_t> CommandArgs::opt_number(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return number(key);
}

const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  const auto* v = std::get_if<std::vector<std::string>>(&value(key));
  if (!v) misuse();
  return *v;
}

std::optional<std::vector<std::string>> CommandArgs::opt_texts(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return texts(key);
}

}  // namespace kld::app
