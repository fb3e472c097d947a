/*
 * Turns a command's JSON arguments into typed values and hands them out by key. Decoding makes two
 * passes: members are read in the order the request sends them into slots laid out in table order,
 * then the slots are walked in table order to settle missing keys and report the first failure.
 * Malformed JSON ends the first pass at once, while a value of the wrong type is only remembered
 * in its slot. The resulting CommandArgs keeps its values parallel to the row's argument list, and
 * its readers rely on that match. It holds the row by pointer, so the row must outlive it.
 */
#include "app/command/command_args.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "app/payloads/argument_lists.h"
#include "app/payloads/argument_records.h"
#include "app/payloads/ext_requests_decode.h"
#include "engine/json/json_values.h"

namespace kld::app {

using kld::engine::JsonError;
using kld::engine::JsonReader;
using kld::engine::JsonToken;

namespace {

// What reading one member gave.
struct Outcome {
  // A default Outcome is a success holding monostate, which is what an explicit null for an
  // optional argument becomes.
  bool good = true;
  CommandArgs::Value value;
  // Not good: the member's error.
  std::string failure;
};

Outcome failed(std::string text) { return {false, {}, std::move(text)}; }

// A reading error: the whole request's when the JSON is malformed, else the
// member's failure.
std::expected<Outcome, JsonError> error_of(JsonError e, const ArgSpec& arg,
                                           std::string_view command) {
  // The two kinds of error part here: a syntax error travels up as unexpected and ends decoding,
  // any other becomes an Outcome, so the loop in decode_members goes on to the next key.
  if (is_syntax_error(e)) return std::unexpected(std::move(e));
  return failed(invalid_args_text(arg.key, command, e.text()));
}

template <class T>
std::expected<Outcome, JsonError> value_of(std::expected<T, JsonError> v, const ArgSpec& arg,
                                           std::string_view command) {
  if (!v) return error_of(std::move(v.error()), arg, command);
  return Outcome{true, CommandArgs::Value(std::move(*v)), {}};
}

// Every integer kind is held as u64 once its own range was checked.
template <class T>
std::expected<Outcome, JsonError> number_of(std::expected<T, JsonError> v, const ArgSpec& arg,
                                            std::string_view command) {
  if (!v) return error_of(std::move(v.error()), arg, command);
  // Widening to u64 lets number() serve u16, u32 and u64 arguments alike; a caller may narrow the
  // value back to the kind in its row without loss.
  return Outcome{true, CommandArgs::Value(static_cast<std::uint64_t>(*v)), {}};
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
    // U64, OptU64 and Size land here, so a Size argument is also reported as "u64".
    default:
      return "u64";
  }
}

// An array of strings under the bound of `arg`, read whole.
std::expected<Outcome, JsonError> read_list(JsonReader& r, const ArgSpec& arg,
                                            std::string_view command) {
  ArgReading reading;
  return value_of(read_text_list(r, arg.list, reading), arg, command);
}

template <class T>
std::expected<Outcome, JsonError> record_of(ArgResult<T> v, const ArgSpec& arg,
                                            std::string_view command) {
  if (!v) return error_of(std::move(v.error()), arg, command);
  // The record is wrapped twice, first in RecordValue and then in Value; CommandArgs::record()
  // unwraps the same two levels.
  return Outcome{true, CommandArgs::Value(RecordValue(std::move(*v))), {}};
}

// A record is decoded as it streams in, within its bounds.
std::expected<Outcome, JsonError> read_record(JsonReader& r, const ArgSpec& arg,
                                              std::string_view command) {
  // Optional and required kinds share a decoder because read_member has already dealt with null.
  switch (arg.kind) {
    case ArgKind::QueryStamp:
    case ArgKind::OptQueryStamp:
      return record_of(decode_query_stamp(r), arg, command);
    case ArgKind::SelectionToken:
    case ArgKind::OptSelectionToken:
      return record_of(decode_selection_token(r), arg, command);
    case ArgKind::QueryTicket:
      return record_of(decode_query_ticket(r), arg, command);
    case ArgKind::CandidateQuery:
      return record_of(decode_candidate_query(r), arg, command);
    case ArgKind::SelectionScope:
      return record_of(decode_selection_scope(r), arg, command);
    case ArgKind::ExtPreviewSelection:
      return record_of(decode_ext_preview_selection(r), arg, command);
    case ArgKind::ExtPreviewRequest:
      return record_of(decode_ext_preview_request(r), arg, command);
    case ArgKind::ExtRecoverRequest:
      return record_of(decode_ext_recover_request(r), arg, command);
    default:
      // Reached when a kind is neither listed as a scalar or list in read_member nor given a
      // decoder above, so a new ArgKind needs a case in one of the two.
      std::abort();
  }
}

// Reads one value by its row's kind: null for optional kinds first, then records, then a shape
// check for scalars, then the scalar or list itself. An unexpected result means the reader cannot
// go on; a mere type failure comes back inside the Outcome.
std::expected<Outcome, JsonError> read_member(JsonReader& r, const ArgSpec& arg,
                                              std::string_view command) {
  using namespace kld::engine;
  // Only optional kinds get null treated as absent; for a required kind the null goes on to the
  // kind's own reader.
  if (arg_kind_optional(arg.kind)) {
    auto t = r.peek_token();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonToken::Null) {
      if (auto n = r.read_null(); !n) return std::unexpected(n.error());
      return Outcome{};
    }
  }
  // The kinds listed here stay in this function and the rest go to read_record. A new scalar kind
  // has to be added here as well as to the second switch.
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
  // Lists are left out of this check because an array is their proper shape. For a scalar such as
  // "start" of kind Size, the value [1] is answered with an error that names u64.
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
    // Only TextList and OptTextList can get here, since the first switch sent the records away.
    default:
      return read_list(r, arg, command);
  }
}

struct Decoded {
  std::expected<CommandArgs, std::string> args;
  // The JSON is malformed: the reading ended inside the object.
  bool stopped = false;
};

// Fills one slot per table argument while reading, then builds the values in table order. The
// reader must stand before the arguments object.
Decoded decode_members(const CommandSpec& spec, JsonReader& r) {
  const std::size_t n = spec.args.size();
  // Malformed JSON: named by the argument whose value holds it, when it lies
  // in one.
  auto unreadable = [&](const JsonError& e, const ArgSpec* in = nullptr) {
    // Sets stopped, which tells the caller that the reader did not reach the end of the object and
    // must not be asked to finish.
    return Decoded{std::unexpected(in ? invalid_args_text(in->key, spec.name, e.text())
                                      : invalid_args_text(spec.name, e.text())),
                   true};
  };
  r.quote_found_strings_as_json(true);
  r.cap_keys(MAX_ARGUMENT_KEY_BYTES);
  auto t = r.peek_token();
  if (!t) return unreadable(t.error());
  if (*t != JsonToken::Object) return unreadable(r.type_error("a map"));
  if (auto b = r.begin_object(); !b) return unreadable(b.error());
  // Slots are indexed by the argument's place in the table, not by its place in the request.
  std::vector<Outcome> slots(n);
  std::vector<bool> seen(n, false);
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return unreadable(key.error());
    // An empty key result, as opposed to an error, marks the end of the object.
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && spec.args[i].key != **key) ++i;
    if (i == n) {
      // Members that no argument names are ignored.
      if (auto s = r.skip_value(); !s) return unreadable(s.error());
      continue;
    }
    auto got = read_member(r, spec.args[i], spec.name);
    if (!got) return unreadable(got.error(), &spec.args[i]);
    // A later duplicate key replaces the earlier one.
    slots[i] = std::move(*got);
    // Kept apart from the slot because an untouched slot looks like a good null; without this flag
    // a missing required key would pass. Since the slot is overwritten whole, a later duplicate
    // also wipes out an earlier failure, or brings in one of its own.
    seen[i] = true;
  }
  std::vector<CommandArgs::Value> values;
  values.reserve(n);
  // Missing keys and failed values are judged in the same walk. For list_candidates with
  // {"session":1,"limit":true} the reply is about the missing "start", because it comes before
  // "limit" in the row.
  for (std::size_t i = 0; i < n; ++i) {
    const ArgSpec& arg = spec.args[i];
    if (!seen[i]) {
      if (!arg_kind_optional(arg.kind))
        return Decoded{std::unexpected(invalid_args_text(
            arg.key, spec.name,
            fmt::format("command {} missing required key {}", spec.name, arg.key)))};
      // The monostate keeps values[i] lined up with spec.args[i]; skipping it would shift the
      // later arguments under wrong keys.
      values.emplace_back();
      continue;
    }
    if (!slots[i].good) return Decoded{std::unexpected(std::move(slots[i].failure))};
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

std::string invalid_args_text(std::string_view command, std::string_view reason) {
  return fmt::format("invalid args for command `{}`: {}", command, reason);
}

// A command without arguments leaves the reader untouched, still before whatever the request sent.
// The stopped mark is dropped here, as the caller reads no further after a refusal.
std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            JsonReader& r) {
  if (spec.args.empty()) return CommandArgs(spec, {});
  return decode_members(spec, r).args;
}

std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            std::string_view args_json) {
  // The text is not parsed at all for a command that takes no arguments.
  if (spec.args.empty()) return CommandArgs(spec, {});
  JsonReader r(args_json);
  Decoded d = decode_members(spec, r);
  // After malformed JSON the reader stands inside the object, so finish() would replace the real
  // error with a misleading one.
  if (d.stopped) return std::move(d.args);
  // Nothing but whitespace may follow the object, also when a member failed.
  if (auto f = r.finish(); !f)
    return std::unexpected(invalid_args_text(spec.name, f.error().text()));
  return std::move(d.args);
}

// The index found in the row is used directly on values_, which works because decode_members
// pushes exactly one value per argument.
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

// Absent and null both give nullopt; a present value of another kind still aborts in text(). The
// string is copied, unlike the reference text() returns.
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

// Keeps an absent flag apart from false, so the command can choose its own default.
std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return flag(key);
}

// Aborts on an absent optional number too, since that holds monostate; such keys are read with
// opt_number().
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

// The reference points into this object and is valid no longer than it.
const base::TextList& CommandArgs::text_list(std::string_view key) const {
  const auto* v = std::get_if<base::TextList>(&value(key));
  if (!v) misuse();
  return *v;
}

std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  return text_list(key).strings();
}

std::optional<std::vector<std::string>> CommandArgs::opt_texts(std::string_view key) const {
  const Value& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return texts(key);
}

}  // namespace kld::app
