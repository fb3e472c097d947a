/*
 * Answers the commands that save, reopen, list and delete scan sessions and that read or change
 * the cache settings. The bodies that work on disk copy what they need from the shared
 * AppStateInner under its lock, release the lock for the slow part, and lock again where the
 * outcome belongs in the state. save_session, set_cache_settings and delete_saved_session raise
 * cache_busy in the same locked block that checks for other work, so nothing can start between the
 * check and the claim. open_session claims the source operation through a ticket instead. Refusals
 * travel back as the error text of CommandResult, successes as JSON text.
 */
#include "app/command/session_commands.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command/command_errors.h"
#include "app/command/given_path.h"
#include "app/command/recovery_commands.h"
#include "app/payloads/scan_replies.h"
#include "app/payloads/settings_replies.h"
#include "app/shell/display_path.h"
#include "app/shell/session_files.h"
#include "app/shell/session_reopen.h"
#include "app/shell/settings_file.h"
#include "app/shell/source_ticket.h"
#include "engine/output/destination_fences.h"
#include "engine/output/output_names.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/same_path.h"

namespace kld::app {

namespace {

// A topology set in the context wins over the system's, which lets the tests run the same bodies
// over fake disks.
const kld::platform::DiskTopology& topology_of(const CommandContext& ctx) {
  return ctx.topology ? *ctx.topology : kld::platform::system_disk_topology();
}

// Folds an encoder failure into the command's own error text, so a caller gets either complete
// JSON or a readable error.
template <class T>
CommandResult reply(const std::expected<T, engine::JsonError>& text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return *text;
}

// A path may hold quotes or backslashes, so the text goes through the JSON encoder rather than
// being wrapped in quotes by hand.
CommandResult json_string(const std::string& text) {
  return reply(engine::encode_reply([&](engine::JsonOut& o) { o.string(text); }));
}

// Clears the scan state's cache_busy on every way out, unless the lock is
// found poisoned then.
class CacheBusyGuard {
 public:
  // Does not raise the flag itself: the caller has already done so under the lock. Construct it
  // after that locked block has ended, because the destructor takes the same lock.
  explicit CacheBusyGuard(AppState app) : app_(std::move(app)) {}
  CacheBusyGuard(const CacheBusyGuard&) = delete;
  CacheBusyGuard& operator=(const CacheBusyGuard&) = delete;
  ~CacheBusyGuard() {
    if (!armed_) return;
    auto guard = app_->mutex.lock();
    if (!guard.poisoned()) app_->state.cache_busy = false;
  }
  // For a caller that has cleared the flag under its own lock. Without it the destructor would
  // clear cache_busy a second time, after that lock was released, and could wipe out the claim of
  // an operation that started in between.
  void disarm() { armed_ = false; }

 private:
  AppState app_;
  bool armed_ = true;
};

// Either field alone is enough: a spec that carries only the digest still counts as mapped.
bool mapped_acquisition(const engine::SourceSpec& spec) {
  return spec.mapped_acquisition != nullptr || spec.mapped_acquisition_digest.has_value();
}

// The save's checks and reservation over the context's disks, the same the
// scan-end save takes.
SessionSaveServices save_services(const CommandContext& ctx) {
  return system_session_save_services(topology_of(ctx));
}

// Claims the cache under the lock and saves without it. On an ordinary return, saved or refused,
// this body leaves cache_busy alone and relies on save_session_cache having cleared it; only the
// exception path clears it here.
CommandResult save_session(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const auto folder = call.args.opt_text("folder");
  if (auto c = check_command_path(folder); !c) return std::unexpected(c.error());
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    // A missing or empty store gets the same refusal as running work, since there are no rows to
    // save.
    if (app_busy(app) || !app.store || app.store->size() == 0)
      return std::unexpected(std::string(SAVE_BUSY));
    // One mapped row refuses the whole session, and rows without a spec are passed over. This runs
    // before cache_busy is raised, so a refusal has nothing to undo.
    for (std::size_t n = 0; n < app.store->size(); ++n) {
      const auto& spec = (*app.store)[n].spec;
      if (spec && mapped_acquisition(*spec))
        return std::unexpected(std::string(MAPPED_SESSION_NOT_CACHEABLE));
    }
    app.state.cache_busy = true;
  }
  // Filled only by the handlers. Both ordinary outcomes return from inside the try, so the code
  // after it runs only once an exception has been caught.
  std::string failure;
  try {
    auto saved = save_session_cache(ctx.app, folder, save_services(ctx));
    if (!saved) return std::unexpected(saved.error());
    return json_string(*saved);
  } catch (const std::exception& e) {
    failure = task_failed_text(call.task, e.what());
  } catch (...) {
    failure = task_failed_text(call.task);
  }
  // The save ended abnormally: the cache is no longer busy, and says why.
  auto guard = ctx.app->mutex.lock();
  // With a poisoned lock the state is left as it is, but the caller still receives the failure
  // text.
  if (!guard.poisoned()) {
    ctx.app->state.cache_busy = false;
    ctx.app->state.cache_state = engine::CacheState::Failed;
    ctx.app->state.cache_status = "Cache worker failed: " + failure;
  }
  return std::unexpected(failure);
}

// Works in three stages: claim the source operation under the lock, reopen the file without it,
// then lock again to copy the resulting state for the reply.
CommandResult open_session(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  OpenSessionRequest request;
  request.path = call.args.text("path");
  if (auto c = check_command_path(request.path); !c) return std::unexpected(c.error());
  // Optional so that the claim, made inside the locked block, outlives that block and can be ended
  // at a chosen point.
  std::optional<OperationTicket> ticket;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    auto claimed = begin_source_operation(ctx.app, *ctx.app);
    if (!claimed) return std::unexpected(claimed.error());
    ticket.emplace(std::move(*claimed));
    // The request gets a copy of the session's lease; the state keeps its own.
    if (ctx.app->source_lease) request.reservation = *ctx.app->source_lease;
  }
  ReopenServices services = system_reopen_services(topology_of(ctx));
  auto opened = open_source_session(ctx.app, request, *ticket, services);
  // The claim is given back outside the lock (its end takes the lock).
  ticket.reset();
  // Dropped before either outcome is reported, so the request keeps no hold on the earlier
  // session's lease while the reply is built.
  request.reservation.reset();
  if (!opened) return std::unexpected(opened.error());
  engine::ScanState state;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    // Copied so that the encoding runs without the lock. The claim is already given back, so this
    // is the state as of now, not necessarily as the reopen left it.
    state = ctx.app->state;
  }
  return reply(encode_scan_state(std::move(state)));
}

// Encodes while the lock is still held, so the reply shows one consistent set of settings.
CommandResult cache_settings(const CommandCall& call) {
  auto guard = lock_app(*call.context->app);
  if (!guard) return std::unexpected(guard.error());
  return reply(encode_cache_settings(cache_settings_view(*call.context->app)));
}

// Follows symbolic links, so a link to a folder counts. Any stat failure, such as a missing path,
// gives false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Claims the cache, checks the folder, reserves its disk, writes the settings file and only then
// changes the settings in memory, so a refusal on the way leaves them as they were. A failed write
// is no refusal: the settings still apply, with a warning.
CommandResult set_cache_settings(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const auto folder = call.args.opt_text("folder");
  const bool autosave = call.args.flag("autosave");
  if (auto c = check_command_path(folder); !c) return std::unexpected(c.error());
  std::string default_folder;
  std::optional<std::string> configured;
  std::shared_ptr<const engine::SourceSpec> spec;
  std::optional<engine::DiskReservation> session_lease;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (app_busy(app)) return std::unexpected(std::string(CACHE_SETTINGS_BUSY));
    if (!app.default_cache_folder) return std::unexpected(std::string(NO_DEFAULT_CACHE_FOLDER));
    default_folder = *app.default_cache_folder;
    configured = app.cache_folder;
    // The first row's spec stands for the session's source. Without rows it stays null and the
    // check against the source's disk is skipped.
    if (app.store && app.store->size() != 0) spec = (*app.store)[0].spec;
    if (app.source_lease) session_lease = *app.source_lease;
    app.state.cache_busy = true;
  }
  CacheBusyGuard busy(ctx.app);
  const kld::platform::DiskTopology& topology = topology_of(ctx);
  // No folder given means the default one. Resolving also tidies the path, so "other/." is stored
  // as "other". A missing folder already fails here with the system's text, while a plain file
  // resolves and is refused by the next check.
  auto target = engine::resolved_path(folder.value_or(default_folder));
  if (!target) return std::unexpected(target.error());
  if (!is_directory(*target)) return std::unexpected(std::string(SELECT_EXISTING_FOLDER));
  // True means the folder lies on the source's disk; an error means the question could not be
  // answered. Both refuse the change below.
  auto destination_disk = [&topology](const engine::SourceSpec& s, const std::string& f) {
    return engine::check_destination_disk(
        output_source_of(std::make_shared<const engine::SourceSpec>(s), topology), f);
  };
  std::optional<engine::DiskReservation> reservation;
  // Skips the disk check and the reservation only when the folder stays the same and autosave is
  // off. Asking for autosave on the folder already configured still goes through both.
  const bool unchanged = configured && !autosave && engine::same_path(*target, *configured);
  if (!unchanged) {
    if (spec) {
      auto on_source = destination_disk(*spec, *target);
      if (!on_source) return std::unexpected(on_source.error());
      if (*on_source) return std::unexpected(std::string(CACHE_ON_SOURCE_DISK));
    }
    auto reserved = reserve_output_folder(*target, nullptr, topology);
    if (!reserved) return std::unexpected(reserved.error());
    reservation = std::move(*reserved);
  }
  // The default folder's disks are reserved sharing the target's; the
  // session's own lease marks the source's disks, which are kept off.
  auto persisted =
      persist_cache_settings(spec.get(), default_folder, reservation ? &*reservation : nullptr,
                             session_lease ? &*session_lease : nullptr, Settings{*target, autosave},
                             destination_disk, topology);
  const std::string warning =
      persisted ? std::string() : settings_not_persisted_warning(persisted.error());
  auto guard = lock_app(*ctx.app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& app = *ctx.app;
  // Folder, autosave, warning and the busy flag change under one lock, so no reader sees a
  // mixture. An empty warning also clears the one left by an earlier attempt.
  app.cache_folder = *target;
  app.autosave = autosave;
  app.warning = warning;
  app.state.cache_busy = false;
  busy.disarm();
  return reply(encode_cache_settings(cache_settings_view(app)));
}

// Takes the open session's file names along with the folder under one lock, then reads the folder
// without it and marks the rows that belong to that session.
CommandResult list_saved_sessions(const CommandCall& call) {
  std::string folder;
  std::vector<std::string> in_use;
  {
    auto guard = lock_app(*call.context->app);
    if (!guard) return std::unexpected(guard.error());
    const AppStateInner& app = *call.context->app;
    if (!app.cache_folder) return std::unexpected(std::string(CACHE_STORAGE_UNAVAILABLE));
    folder = *app.cache_folder;
    in_use = session_cache_location(app);
  }
  auto rows = list_saved_session_files(folder);
  if (!rows) return std::unexpected(rows.error());
  mark_open_session_files(*rows, in_use);
  return reply(encode_saved_sessions(std::move(*rows)));
}

// A paused scan counts as in progress, because it can still go on.
bool scan_in_progress(std::string_view state) {
  return state == "scanning" || state == "paused" || state == "cancelling";
}

CommandResult delete_saved_session(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  const std::string& path = call.args.text("path");
  // Refused at once, before the cache folder is looked at.
  if (auto c = check_deleted_session_path(path); !c) return std::unexpected(c.error());
  std::string folder;
  std::vector<std::string> in_use;
  std::optional<engine::DiskReservation> session_lease;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& app = *ctx.app;
    if (app_busy(app) || scan_in_progress(app.state.state))
      return std::unexpected(std::string(WAIT_FOR_CURRENT_OPERATION));
    if (!app.cache_folder) return std::unexpected(std::string(CACHE_STORAGE_UNAVAILABLE));
    folder = *app.cache_folder;
    in_use = session_cache_location(app);
    if (app.source_lease) session_lease = *app.source_lease;
    app.state.cache_busy = true;
  }
  CacheBusyGuard busy(ctx.app);
  // A cache folder on the disk the session holds for its source is refused
  // as overlapping it, not as held by another program.
  const std::string overlap =
      engine::BackingError(engine::BackingError::Kind::CacheOverlap).message();
  // Held until the return, so the folder's disk stays reserved while the file is removed.
  auto reservation = reserve_output_folder(folder, nullptr, topology_of(ctx),
                                           session_lease ? &*session_lease : nullptr, overlap);
  if (!reservation) return std::unexpected(reservation.error());
  // The open session's own files are passed along, and a path among them is refused.
  if (auto deleted = delete_saved_session_file(folder, path, in_use); !deleted)
    return std::unexpected(deleted.error());
  return std::string("null");
}

// The caller names the session it means, so a late question is not answered with a newer scan's
// file: asking for 0 while session 1 is open is refused. A session without a saved file is no
// error and answers null.
CommandResult session_cache_path(const CommandCall& call) {
  auto guard = lock_app(*call.context->app);
  if (!guard) return std::unexpected(guard.error());
  const AppStateInner& app = *call.context->app;
  if (call.args.number("session") != app.state.session)
    return std::unexpected(std::string("Scan session changed"));
  if (!app.session_file) return std::string("null");
  return json_string(to_display_path(*app.session_file));
}

}  // namespace

void wire_session_commands(Dispatcher& dispatcher) {
  dispatcher.wire("save_session", save_session);
  dispatcher.wire("open_session", open_session);
  dispatcher.wire("cache_settings", cache_settings);
  dispatcher.wire("set_cache_settings", set_cache_settings);
  dispatcher.wire("list_saved_sessions", list_saved_sessions);
  dispatcher.wire("delete_saved_session", delete_saved_session);
  dispatcher.wire("session_cache_path", session_cache_path);
}

}  // namespace kld::app
