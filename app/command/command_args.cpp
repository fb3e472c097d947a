#include "app/command/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/payloads/argument_records.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"

namespace kld::app {

using kld::engine::JsonError;
using kld::engine::JsonPosition;
using kld::engine::JsonReader;
using kld::engine::JsonToken;

namespace {

// The arguments object's members in key order; a later duplicate key wins.
std::expected<std::vector<ArgMember>, JsonError> capture_members(std::string_view args_json) {
  JsonReader r(args_json);
  r.quote_found_strings_as_json(true);
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Object) return std::unexpected(r.type_error("a map"));
  auto members = capture_sorted_members(r);
  if (!members) return std::unexpected(members.error());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return members;
}

// The member named `key`, or none.
const ArgMember* find_member(const std::vector<ArgMember>& members, std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const ArgMember& m, std::string_view k) { return m.key < k; });
  return it != members.end() && it->key == key ? &*it : nullptr;
}

template <class T>
std::expected<CommandArgs::Value, JsonError> wrap(std::expected<T, JsonError> v) {
  if (!v) return std::unexpected(v.error());
  return CommandArgs::Value(std::move(*v));
}

// Every integer kind is held as u64 once its own range was checked.
template <class T>
std::expected<CommandArgs::Value, JsonError> wrap_number(std::expected<T, JsonError> v) {
  if (!v) return std::unexpected(v.error());
  return CommandArgs::Value(static_cast<std::uint64_t>(*v));
}

std::expected<std::vector<std::string>, JsonError> read_texts(JsonReader& r) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  if (*t != JsonToken::Array) return std::unexpected(r.type_error("a sequence"));
  return kld::engine::json_read_list(r, kld::engine::json_read_string);
}

std::expected<CommandArgs::Value, JsonError> read_kind(JsonReader& r, ArgKind kind,
                                                       const ArgMember& c) {
  using namespace kld::engine;
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return wrap(json_read_string(r));
    case ArgKind::Bool:
    case ArgKind::OptBool:
      return wrap(json_read_bool(r));
    case ArgKind::U64:
    case ArgKind::OptU64:
    case ArgKind::Size:
      return wrap(json_read_u64(r));
    case ArgKind::U32:
    case ArgKind::OptU32:
      return wrap_number(json_read_u32(r));
    case ArgKind::U16:
      return wrap_number(json_read_u16(r));
    case ArgKind::TextList:
    case ArgKind::OptTextList:
      return wrap(read_texts(r));
    default:
      // Records keep their text for their own decoders.
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      return CommandArgs::Value(RecordArg{c.json, c.at});
  }
}

[[noreturn]] void misuse() { std::abort(); }

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            std::string_view args_json) {
  std::vector<CommandArgs::Value> values;
  if (spec.args.empty()) return CommandArgs(spec, std::move(values));
  auto members = capture_members(args_json);
  if (!members)
    return std::unexpected(
        invalid_args_text(spec.args.front().key, spec.name, members.error().text()));
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    const ArgMember* found = find_member(*members, arg.key);
    if (!found) {
      if (!arg_kind_optional(arg.kind))
        return std::unexpected(invalid_args_text(
            arg.key, spec.name,
            fmt::format("command {} missing required key {}", spec.name, arg.key)));
      values.emplace_back();
      continue;
    }
    const ArgMember& c = *found;
    JsonReader r(c.json, c.at, c.depth, JsonReader::MAX_DEPTH);
    r.quote_found_strings_as_json(true);
    if (arg_kind_optional(arg.kind)) {
      auto t = r.peek_token();
      if (!t) return std::unexpected(invalid_args_text(arg.key, spec.name, t.error().text()));
      if (*t == JsonToken::Null) {
        values.emplace_back();
        continue;
      }
    }
    auto v = read_kind(r, arg.kind, c);
    if (!v) return std::unexpected(invalid_args_text(arg.key, spec.name, v.error().text()));
    values.push_back(std::move(*v));
  }
  return CommandArgs(spec, std::move(values));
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

const RecordArg* CommandArgs::record(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  const auto* r = std::get_if<RecordArg>(&v);
  if (!r) misuse();
  return r;
}

}  // namespace kld::app
