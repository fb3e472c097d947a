#pragma once
// A command's JSON arguments decoded by its row of the command table: each
// key in table order, the first that fails naming the refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command/command_table.h"
#include "engine/json/json_error.h"

namespace kld::app {

// A record argument as it came: its decoder reads it when the body needs it.
struct RecordArg {
  std::string json;
  kld::engine::JsonPosition at;
};

class CommandArgs {
 public:
  // Absent optional values hold monostate.
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t,
                             std::vector<std::string>, RecordArg>;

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
  const std::vector<std::string>& texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  // None for an absent "or null" record.
  const RecordArg* record(std::string_view key) const;

 private:
  const Value& value(std::string_view key) const;
  const CommandSpec* spec_;
  std::vector<Value> values_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// Decodes `args_json` (the arguments object) for `spec`. On failure the
// reply text; nothing else of the command has run.
std::expected<CommandArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                            std::string_view args_json);

}  // namespace kld::app
