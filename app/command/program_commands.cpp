#include "app/command/program_commands.h"

#include "app/shell/completion_notify.h"

namespace kld::app {

namespace {

// The notification switch and language of the front end's settings.
CommandResult set_completion_notifications(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  if (!ctx.notifications || !ctx.display) return "null";
  const auto language = call.args.opt_text("language");
  apply_notification_settings(*ctx.notifications, *ctx.display, call.args.flag("enabled"),
                              language ? std::optional<std::string_view>(*language)
                                       : std::nullopt);
  return "null";
}

}  // namespace

void wire_program_commands(Dispatcher& dispatcher) {
  dispatcher.wire("set_completion_notifications", set_completion_notifications);
}

}  // namespace kld::app
