#pragma once
// The one entry of the front end into the program: a command name and its
// JSON arguments in, exactly one reply out.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/command/blocking_pool.h"
#include "app/command/command_args.h"
#include "app/command/command_context.h"
#include "app/command/command_table.h"

namespace kld::app {

// A reply: on success the JSON text of the value, on failure the error text
// (which the bridge sends as a JSON string).
struct CommandReply {
  bool ok = false;
  std::string text;

  static CommandReply value(std::string json) { return {true, std::move(json)}; }
  static CommandReply error(std::string message) { return {false, std::move(message)}; }
  bool operator==(const CommandReply&) const = default;
};

using ReplySink = std::function<void(CommandReply)>;

// Sends one reply, once. Dropped unsent (a task destroyed before it ran or
// ended) it answers "task {n} was cancelled", so no call is left waiting.
class ReplyOnce {
 public:
  ReplyOnce(std::uint64_t task, ReplySink sink) : task_(task), sink_(std::move(sink)) {}
  // The moved-from one is left without a sink, so it never answers.
  ReplyOnce(ReplyOnce&& other) noexcept
      : task_(other.task_), sink_(std::exchange(other.sink_, nullptr)) {}
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ReplyOnce(const ReplyOnce&) = delete;
  ~ReplyOnce();

  void send(CommandReply reply);
  std::uint64_t task() const { return task_; }

 private:
  std::uint64_t task_;
  ReplySink sink_;
};

// The texts a body that did not end normally leaves as its reply.
std::string task_failed_text(std::uint64_t task, std::string_view message);
std::string task_failed_text(std::uint64_t task);
std::string task_cancelled_text(std::uint64_t task);
// "Command {name} not found", a long name cut short with "…".
std::string command_not_found_text(std::string_view name);
// The answer of a row whose body is not part of this build yet.
std::string command_unavailable_text(std::string_view name);

// What a body receives: its decoded arguments, its task number and the
// program's context.
struct CommandCall {
  CommandArgs args;
  std::uint64_t task = 0;
  const CommandContext* context = nullptr;
};

// A command's work. Async bodies run on the blocking pool, sync ones on the
// thread that delivered the request. The value is the reply's JSON text.
using CommandResult = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandResult(const CommandCall&)>;

// The work an admission hands to the blocking pool, run once there.
using AdmittedWork = std::function<CommandResult()>;
// An async command's admission, run on the thread that delivered the request,
// before the hand-off: its refusal is the reply and never reaches the pool,
// and what it admits is already recorded when the work starts.
using CommandAdmission =
    std::function<std::expected<AdmittedWork, std::string>(const CommandCall&)>;

class Dispatcher {
 public:
  explicit Dispatcher(CommandContext context = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Plugs in the body of `name` (a name of the table).
  void wire(std::string_view name, CommandBody body);
  // Plugs in an async command (of the table) as admission and work.
  void wire_admitted(std::string_view name, CommandAdmission admit);
  bool wired(std::string_view name) const;
  // What every command is handed (its disk topology among it).
  const CommandContext& context() const { return context_; }

  // True when `name` is a command: it is then answered exactly once through
  // `sink`, maybe before this returns, maybe later from a pool thread. False
  // for any other name, and nothing is sent (the bridge answers
  // command_not_found_text).
  bool dispatch_command(std::string_view name, std::string_view args_json, ReplySink sink);
  // The same with the arguments read from `args` as they arrive (a request
  // read from a stream): each list is read only up to its bound, so a huge
  // request is refused without being held. After the call the reader may
  // stand anywhere inside the arguments; the caller reads no more of them.
  bool dispatch_command(std::string_view name, kld::engine::JsonReader& args, ReplySink sink);

 private:
  using ArgsDecoder = std::function<std::expected<CommandArgs, std::string>(const CommandSpec&)>;
  bool dispatch_decoded(std::string_view name, const ArgsDecoder& decode, ReplySink sink);

  CommandContext context_;
  std::array<CommandBody, 83> bodies_;
  std::array<CommandAdmission, 83> admissions_;
  std::atomic<std::uint64_t> next_task_{1};
  // Last member: destroyed first, so queued tasks answer while the rest of
  // the dispatcher still stands.
  BlockingPool pool_;
};

// Runs `body` and turns an escaping failure into its reply text.
CommandReply run_body(const CommandBody& body, const CommandCall& call);

}  // namespace kld::app
