#pragma once
// A command's JSON arguments decoded by its row of the command table. The
// members are read as they come, each bounded by its row (nothing of a list
// past its limit is kept, so a huge request costs no more than a small one;
// the command refuses it in its turn); the refusal is that of the first key,
// in table order, that failed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command/command_table.h"
#include "base/text_list.h"
#include "engine/ext/review/ext_requests.h"
#include "engine/json/json_error.h"
#include "engine/json/json_reader.h"
#include "engine/store/candidate_query.h"
#include "engine/store/paged_selection.h"
#include "engine/store/query_eval.h"

namespace kld::app {

// A structured argument, decoded by its record decoder.
using RecordValue =
    std::variant<store::QueryStamp, store::SelectionToken, store::CandidateQuery,
                 store::QueryTicket, store::SelectionScope, engine::ext::ExtPreviewSelection,
                 engine::ext::ExtPreviewRequest, engine::ext::ExtRecoverRequest>;

class CommandArgs {
 public:
  // Absent optional values hold monostate.
  using Value =
      std::variant<std::monostate, std::string, bool, std::uint64_t, base::TextList, RecordValue>;

  CommandArgs(const CommandSpec& spec, std::vector<Value> values)
      : spec_(&spec), values_(std::move(values)) {}

  const CommandSpec& spec() const { return *spec_; }

  // Readers by key; the key and its kind are the table's, so asking for a
  // key the row does not have, or under another kind, is a programming error
  // and aborts.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::uint64_t number(std::string_view key) const;
  std::optional<std::uint64_t> opt_number(std::string_view key) const;
  // A list as it was read; texts() and opt_texts() copy it into strings, for
  // the lists bounded to a few hundred texts.
  const base::TextList& text_list(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  // The decoded record; none for an absent "or null" one.
  template <class T>
  const T* record(std::string_view key) const {
    const Value& v = value(key);
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    const auto* r = std::get_if<RecordValue>(&v);
    const T* t = r ? std::get_if<T>(r) : nullptr;
    if (!t) misuse();
    return t;
  }

 private:
  [[noreturn]] static void misuse();
  const Value& value(std::string_view key) const;
  const CommandSpec* spec_;
  std::vector<Value> values_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// "invalid args for command `{command}`: {reason}": a fault that lies in no
// one argument (the arguments are not an object, a key or a member no
// argument names is malformed, something follows the object).
std::string invalid_args_text(std::string_view command, std::string_view reason);

// Decodes `args_json` (the arguments object) for `spec`. On failure the
// reply text; nothing else of the command has run.
std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            std::string_view args_json);

// The same from a reader standing before the arguments object (a request
// read from a stream). After a refusal the reader may stand anywhere inside
// the object: the caller reads nothing more of it.
std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            engine::JsonReader& r);

}  // namespace kld::app
