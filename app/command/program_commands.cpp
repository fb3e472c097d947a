/*
 * Connects command names to the functions that answer them, and stops background work at the
 * program's end. Three commands are answered here, through the services and state in the call's
 * context; the others come from the wiring functions of their own groups. Bodies that touch the
 * app state take its lock, keep the locked part to a check and a copy or move, and format or free
 * afterwards. Stopping asks first and waits last, with the lock released in between.
 */
#include "app/command/program_commands.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/command/command_errors.h"
#include "app/command/ext_commands.h"
#include "app/command/health_commands.h"
#include "app/command/preview_commands.h"
#include "app/command/reconstruction_commands.h"
#include "app/command/recovery_commands.h"
#include "app/command/rescue_commands.h"
#include "app/command/scan_commands.h"
#include "app/command/selection_cmd.h"
#include "app/command/session_commands.h"
#include "app/command/shell_commands.h"
#include "app/command/source_commands.h"
#include "app/payloads/scan_replies.h"
#include "app/shell/completion_notify.h"
#include "app/shell/worker_threads.h"
#include "engine/sources/scan_control.h"

namespace kld::app {

namespace {

// The notification switch and language of the front end's settings.
CommandResult set_completion_notifications(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  // Without a notifier or a display there is nothing to set, and the command still succeeds.
  if (!ctx.notifications || !ctx.display) return "null";
  const auto language = call.args.opt_text("language");
  apply_notification_settings(*ctx.notifications, *ctx.display, call.args.flag("enabled"),
                              language ? std::optional<std::string_view>(*language) : std::nullopt);
  return "null";
}

// The imaging job's status, copied under the lock and written after it.
CommandResult acquisition_status(const CommandCall& call) {
  const std::string& ticket = call.args.text("ticket");
  AcquisitionStatus status;
  {
    auto guard = lock_app(*call.context->app);
    if (!guard) return std::unexpected(guard.error());
    const auto& job = call.context->app->acquisition_job;
    // A missing job and a different ticket give the same answer. Tickets compare as text, so "02"
    // does not match "2".
    if (!job || job->status.ticket != ticket)
      return std::unexpected(std::string(ACQUISITION_JOB_CHANGED));
    status = job->status;
  }
  auto text = encode_acquisition_status(std::move(status));
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

// Drops the kept lost-partition report when `ticket` is its number as
// written; any other ticket leaves it. The report's disk reservation goes
// after the lock is released.
CommandResult discard_partition_report(const CommandCall& call) {
  const std::string& ticket = call.args.text("ticket");
  std::optional<StoredPartitionReport> dropped;
  {
    auto guard = lock_app(*call.context->app);
    if (!guard) return std::unexpected(guard.error());
    auto& report = call.context->app->partition_report;
    // The number is formatted rather than the ticket parsed, so "05" and " 5" do not match 5.
    if (report && std::to_string(report->ticket) == ticket) {
      // Moving from an optional leaves it holding a moved-out value; the reset is what makes it
      // empty.
      dropped = std::move(report);
      report.reset();
    }
  }
  return "null";
}

}  // namespace

void wire_program_commands(Dispatcher& dispatcher) {
  dispatcher.wire("set_completion_notifications", set_completion_notifications);
  dispatcher.wire("acquisition_status", acquisition_status);
  dispatcher.wire("discard_partition_report", discard_partition_report);
  wire_source_commands(dispatcher);
  wire_scan_commands(dispatcher);
  wire_ext_commands(dispatcher);
  wire_rescue_commands(dispatcher);
  wire_recovery_commands(dispatcher);
  wire_selection_commands(dispatcher);
  wire_session_commands(dispatcher);
  wire_shell_commands(dispatcher);
  wire_preview_commands(dispatcher);
  wire_reconstruction_commands(dispatcher);
  wire_health_commands(dispatcher);
}

void stop_program_work(AppStateInner& app) {
  (void)cancel_scan_body(app, std::chrono::steady_clock::now());
  if (auto guard = lock_app(app)) {
    // Reads the stopped scan has in flight end now, not at their timeout.
    if (app.scan_progress_control) engine::cancel_pending_io(*app.scan_progress_control);
    if (app.acquisition_job && app.acquisition_job->control)
      app.acquisition_job->control->request_stop();
  }
  // Runs after the guard is gone: a worker that needs the app lock to finish could not end while
  // it was held here.
  worker_threads().wait_idle();
}

}  // namespace kld::app
