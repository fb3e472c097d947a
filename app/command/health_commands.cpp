/*
 * Answers the storage-health commands, the read in two stages: an admission made during the call,
 * then work on the pool that verifies the source, reserves its disk, asks the disk and encodes the
 * reply. The shared application state is touched under the lock in short stretches, and the
 * admission is checked anew in each, since a refresh, a cancel or another operation may have come
 * between. The context and cancel commands answer without pool work.
 */
#include "app/command/health_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/payloads/health_replies.h"
#include "app/shell/health_request.h"
#include "engine/sources/source_guard.h"
#include "engine/storage/health_assess.h"
#include "engine/storage/health_gate.h"

namespace kld::app {

namespace {

inline constexpr std::string_view INVALID_HEALTH_REPORT_TEXT = "Invalid storage health report";

// Returns a reference, so the chosen environment must outlive the read. The fallback does, being a
// static built once on first use.
const engine::HealthRunEnvironment& health_environment(const CommandContext& ctx) {
  static const engine::HealthRunEnvironment system;
  return ctx.health ? *ctx.health : system;
}

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

CommandResult reply_text(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

// The admission under the lock, checked again after a stretch without it.
std::expected<void, std::string> still_admitted(const StorageHealthAdmission& admission,
                                                const kld::platform::SysfsRoots& roots) {
  // The guard ends with this function, so the answer holds only for that moment and must be asked
  // again after the next unlocked stretch.
  auto guard = lock_app(*admission.app);
  if (!guard) return std::unexpected(guard.error());
  return finish_storage_health_request(admission, *admission.app, roots);
}

// The read of the admitted disk, on the pool. The lock is never held while
// the source is verified or the disk is asked; the admission is checked
// again after each such stretch. Every way out drops the disk reservation
// first and then the admission, which gives back what the read still holds.
CommandResult read_storage_health_work(StorageHealthAdmission& admission,
                                       const CommandContext& ctx) {
  const engine::HealthRunEnvironment& env = health_environment(ctx);
  // The work may start well after its admission, so the state is checked before the source is
  // touched.
  if (auto r = still_admitted(admission, env.roots); !r) return std::unexpected(r.error());

  std::optional<engine::DiskReservation> reservation;
  {
    auto verified = engine::verify_source_under_control(admission.spec,
                                                        admission.held ? &*admission.held : nullptr,
                                                        admission.control, *ctx.topology);
    if (!verified) return std::unexpected(std::move(verified.error()));
    reservation = std::move(*verified);
  }
  // The source must lie on exactly the admitted disk: with disk 7 admitted, {7} goes on, while {7,
  // 8} and an empty set are refused before the disk is asked.
  const std::vector<std::uint32_t> reserved = engine::ids_of_optional_set(*reservation);
  if (reserved != std::vector<std::uint32_t>{admission.identity.disk})
    return refuse(engine::HEALTH_SOURCE_CHANGED_TEXT);
  if (auto r = still_admitted(admission, env.roots); !r) return std::unexpected(r.error());

  auto report =
      engine::assess_storage_health(engine::physical_drive_number(admission.spec, env.roots),
                                    admission.identity, reserved, admission.control, env);
  if (!report) return refuse(report.error());
  // A report on another disk must not be sent under this source's name.
  if (report->disk_number != admission.identity.disk) return refuse(INVALID_HEALTH_REPORT_TEXT);
  reservation.reset();

  engine::StorageHealthReply reply;
  {
    // The last check, the fresh context and the release share one lock, so nothing can change
    // between finding the admission valid and giving it back.
    auto guard = lock_app(*admission.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *admission.app;
    if (auto r = finish_storage_health_request(admission, app, env.roots); !r)
      return std::unexpected(r.error());
    auto context = resolve_storage_health_context(app, admission.source_id,
                                                  std::to_string(admission.generation), env.roots);
    if (!context) return std::unexpected(std::move(context.error()));
    // Must come before the moves below, which empty both the report and the context.
    reply.caution = engine::choose_health_caution(*report, context->risk.risk);
    // A release that fails discards the finished report and refuses the read.
    if (!release_storage_health_request(admission, app))
      return refuse(engine::HEALTH_SOURCE_CHANGED_TEXT);
    reply.context = std::move(*context);
    reply.observed_at_ms = engine::now_unix_ms_text();
  }
  // Encoding runs after the lock is given back, on data the reply owns.
  reply.request = admission.request;
  reply.report = std::move(*report);
  return reply_text(encode_storage_health_reply(std::move(reply)));
}

// A refused admission returns its error here, and no work reaches the pool.
std::expected<AdmittedWork, std::string> admit_read_storage_health(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  auto admitted = storage_health_request(
      ctx.app, call.args.text("sourceId"), call.args.text("inventoryRevision"),
      call.args.text("session"), call.args.text("request"), health_environment(ctx).roots);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Shared, since the pool's work is copyable; it is run once, and the
  // admission goes with the work's end (or with the work never run).
  auto admission = std::make_shared<StorageHealthAdmission>(std::move(*admitted));
  return AdmittedWork([admission, context = call.context]() mutable {
    auto result = read_storage_health_work(*admission, *context);
    // Drops the admission before the result is handed on, so a caller that has the reply can start
    // the next read at once, even if the pool still keeps a copy of this work. The lambda is
    // mutable for this reset.
    admission.reset();
    return result;
  });
}

CommandResult storage_health_context(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  // The revision is optional here, whereas the read requires it.
  auto context = storage_health_context_body(call.args.text("sourceId"),
                                             call.args.opt_text("inventoryRevision"), ctx.app,
                                             health_environment(ctx).roots);
  if (!context) return std::unexpected(std::move(context.error()));
  return reply_text(encode_storage_health_context(std::move(*context)));
}

CommandResult cancel_storage_health(const CommandCall& call) {
  auto stopped = cancel_storage_health_request(call.args.text("request"), call.context->app);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // "false" means that no running read has this id; an invalid id is an error instead.
  return std::string(*stopped ? "true" : "false");
}

}  // namespace

void wire_health_commands(Dispatcher& dispatcher) {
  dispatcher.wire_admitted("read_storage_health", admit_read_storage_health);
  dispatcher.wire("storage_health_context", storage_health_context);
  dispatcher.wire("cancel_storage_health", cancel_storage_health);
}

}  // namespace kld::app
