/*
 * Turns a command name and its arguments into one reply through the caller's sink. The two
 * dispatch_command overloads differ only in how they decode and meet in dispatch_decoded, which
 * finds the table row, takes a task number, and then answers a probe, refuses, runs the body on
 * the calling thread or hands the work to pool_. From the number on, a ReplyOnce owns the sink and
 * travels with the work, so a task dropped on the way still answers.
 */
#include "app/command/dispatcher.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "base/echo.h"
#include "engine/json/json_error.h"
#include "engine/output/raw_probe_client.h"

namespace kld::app {

ReplyOnce::~ReplyOnce() {
  if (sink_) send(CommandReply::error(task_cancelled_text(task_)));
}

void ReplyOnce::send(CommandReply reply) {
  if (!sink_) return;
  // The sink leaves the object before it is called, so a second send, the destructor or a sink
  // that calls back in finds none. The explicit null is needed because a moved-from std::function
  // is in an unspecified state.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(reply));
}

std::string task_failed_text(std::uint64_t task, std::string_view message) {
  // The message becomes a quoted JSON string, with its own length passed as the limit: for task 3,
  // the message bad "x" gives task 3 failed: "bad \"x\"".
  return fmt::format("task {} failed: {}", task,
                     kld::engine::quote_json_for_error(message, message.size()));
}

std::string task_failed_text(std::uint64_t task) { return fmt::format("task {} failed", task); }

std::string task_cancelled_text(std::uint64_t task) {
  return fmt::format("task {} was cancelled", task);
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", kld::base::echoed_prefix(name));
}

std::string command_unavailable_text(std::string_view name) {
  return fmt::format("Command {} is not available in this build", name);
}

CommandReply run_body(const CommandBody& body, const CommandCall& call) {
  try {
    auto result = body(call);
    if (!result) return CommandReply::error(std::move(result.error()));
    return CommandReply::value(std::move(*result));
  } catch (const std::exception& e) {
    return CommandReply::error(task_failed_text(call.task, e.what()));
  } catch (...) {
    return CommandReply::error(task_failed_text(call.task));
  }
}

namespace {

// The probes the dispatcher answers itself.
CommandReply probe_reply(std::string_view name) {
  if (name == "raw_decoder_available")
    return CommandReply::value(kld::engine::raw_probe_available() ? "true" : "false");
  return CommandReply::value("true");
}

}  // namespace

Dispatcher::Dispatcher(CommandContext context) : context_(std::move(context)) {}

void Dispatcher::wire(std::string_view name, CommandBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->probe) std::abort();  // a wiring mistake, found at start-up
  bodies_[command_index(*spec)] = std::move(body);
}

void Dispatcher::wire_admitted(std::string_view name, CommandAdmission admit) {
  const CommandSpec* spec = find_command(name);
  // Sync rows are refused as well, because dispatch_decoded sends admitted work to the pool
  // whatever the row's mode is.
  if (!spec || spec->probe || spec->mode != CommandMode::Async) std::abort();
  admissions_[command_index(*spec)] = std::move(admit);
}

bool Dispatcher::wired(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec && (spec->probe || static_cast<bool>(bodies_[command_index(*spec)]) ||
                  static_cast<bool>(admissions_[command_index(*spec)]));
}

bool Dispatcher::dispatch_command(std::string_view name, std::string_view args_json,
                                  ReplySink sink) {
  return dispatch_decoded(
      name, [&](const CommandSpec& spec) { return decode_command_args(spec, args_json); },
      std::move(sink));
}

bool Dispatcher::dispatch_command(std::string_view name, kld::engine::JsonReader& args,
                                  ReplySink sink) {
  return dispatch_decoded(
      name, [&](const CommandSpec& spec) { return decode_command_args(spec, args); },
      std::move(sink));
}

bool Dispatcher::dispatch_decoded(std::string_view name, const ArgsDecoder& decode,
                                  ReplySink sink) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  // An unknown name has returned by now, so it uses up no number and its sink is not called.
  // Relaxed order is enough, since the numbers only have to differ.
  ReplyOnce reply(next_task_.fetch_add(1, std::memory_order_relaxed), std::move(sink));
  // Probes are answered before decoding, so the arguments sent with them are not looked at.
  if (spec->probe) {
    reply.send(probe_reply(spec->name));
    return true;
  }
  auto args = decode(*spec);
  if (!args) {
    reply.send(CommandReply::error(std::move(args.error())));
    return true;
  }
  const CommandBody& body = bodies_[command_index(*spec)];
  const CommandAdmission& admit = admissions_[command_index(*spec)];
  if (!body && !admit) {
    reply.send(CommandReply::error(command_unavailable_text(spec->name)));
    return true;
  }
  CommandCall call{std::move(*args), reply.task(), &context_};
  if (admit) {
    // Stays empty when admit refuses or throws; run_body has then put the reason in refused. On
    // success refused holds an empty value that is thrown away, so work alone decides.
    std::optional<AdmittedWork> work;
    CommandReply refused = run_body(
        [&](const CommandCall& c) -> CommandResult {
          auto admitted = admit(c);
          if (!admitted) return std::unexpected(std::move(admitted.error()));
          work = std::move(*admitted);
          return std::string();
        },
        call);
    if (!work) {
      reply.send(std::move(refused));
      return true;
    }
    pool_.submit(
        [work = std::move(*work), call = std::move(call), reply = std::move(reply)]() mutable {
          // run_body takes a CommandBody, so the work is wrapped in one that ignores its argument;
          // call still supplies the task number for a failure text.
          reply.send(run_body([&](const CommandCall&) { return work(); }, call));
        });
    return true;
  }
  if (spec->mode == CommandMode::Sync) {
    reply.send(run_body(body, call));
    return true;
  }
  // The task refers to the slot in bodies_ instead of copying the body, so that slot must not be
  // wired again while a task may be using it.
  pool_.submit([&body, call = std::move(call), reply = std::move(reply)]() mutable {
    reply.send(run_body(body, call));
  });
  return true;
}

}  // namespace kld::app
