#pragma once
// The commands the front end may call: each name with its mode, its JSON
// arguments in decoding order and what it takes from the bridge.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/payloads/argument_lists.h"

namespace kld::app {

// How an argument is read from the arguments object.
enum class ArgKind : std::uint8_t {
  Text,
  OptText,
  Bool,
  OptBool,
  U64,
  OptU64,
  U32,
  OptU32,
  U16,
  Size,
  TextList,
  OptTextList,
  // Records read by the payload decoders; Opt… also take null or absence.
  QueryStamp,
  OptQueryStamp,
  SelectionToken,
  OptSelectionToken,
  QueryTicket,
  CandidateQuery,
  SelectionScope,
  ExtPreviewSelection,
  ExtPreviewRequest,
  ExtRecoverRequest,
};

bool arg_kind_optional(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  // Lists: their bound (argument_lists.h). Nothing past it is kept, so a
  // list of any length costs no more than its bound; the command refuses a
  // longer one in its turn.
  ListBound list = {};
  // Paths: a text holding U+0000 names no file; the command answers this.
  std::string_view unusable_path = {};
};

enum class CommandMode : std::uint8_t { Async, Sync };

// What a command takes from the bridge besides its JSON arguments.
enum BridgeParam : std::uint8_t {
  TAKES_NOTHING = 0,
  TAKES_STATE = 1,
  TAKES_HANDLE = 2,
  TAKES_WINDOW = 4,
};

// A recovery names at most as many ids as a session holds candidates.
inline constexpr std::size_t MAX_RECOVERY_IDS = 2'000'000;

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::span<const ArgSpec> args;
  std::uint8_t bridge = TAKES_NOTHING;
  // Answered by the dispatcher itself: the availability probes.
  bool probe = false;
};

// Every command, in the table's order.
std::span<const CommandSpec> command_table();
// The row of `name`, compared byte for byte; none for any other name.
const CommandSpec* find_command(std::string_view name);
// The row's position in command_table().
std::size_t command_index(const CommandSpec& spec);

}  // namespace kld::app
