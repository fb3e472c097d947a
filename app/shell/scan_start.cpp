/*
 * Starts a scan in two locked stages with an unlocked source verification between them, then runs
 * it and settles its end. start_scan_session fills a StartPlan from the session under the lock,
 * verifies the source with the lock free, then takes the lock again to close the source operation
 * and reset the session in one hold. scan_worker_finish scans unlocked and writes the final state
 * only while the session number is still the one it was handed. The service builders at the end
 * bind these steps to one disk topology.
 */
#include "app/shell/scan_start.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "app/shell/health_request.h"
#include "app/shell/worker_threads.h"
#include "engine/cache/cache_format.h"
#include "engine/cache/cache_predicates.h"
#include "engine/output/mapped_source.h"
#include "engine/output/mapped_source_guard.h"
#include "engine/output_paths/output_disk.h"
#include "engine/scan/scan_driver.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/usn/usn_scan_phase.h"

namespace kld::app {

namespace {

using Refusal = std::unexpected<std::string>;
using engine::ScanControlPtr;
using engine::SourceSpec;

constexpr const char* USN_NO_CONTINUATION =
    "USN sessions require a fresh scan; continuation is not supported";
// One text for several causes: a disconnected source, a missing or empty store, another session
// number, or live rows still counted.
constexpr const char* CONNECTED_SESSION_WITH_RESULTS =
    "Select a connected scan session with results";
constexpr const char* AUTOSAVE_DISABLED =
    "Automatic cache save is disabled. Use Save session when finished.";
constexpr const char* ACQUISITION_NOT_CACHEABLE =
    "Mapped acquisition sessions are not cacheable; retain the image and map.";

// Cancelled counts as stopped by itself. Any other state except Proceed counts only when the stop
// flag is up too, so a control in Proceed with its flag raised is not reported here.
bool stopped_without_proceed(const engine::ScanControl& control) {
  return control.state() == engine::RunState::Cancelled ||
         (control.state() != engine::RunState::Proceed && control.stop_flag());
}

// Any one of the three marks is enough, so a row whose evidence source is not Journal still counts
// when it carries a journal name or journal evidence.
bool is_journal_row(const kld::store::CandidateEntry& entry) {
  return entry.candidate.evidence.source == zephrin::fs::EvidenceSource::Journal ||
         entry.row.journal_name != nullptr || entry.journal_evidence != nullptr;
}

bool has_journal_rows(const kld::store::ResultStore& store) {
  for (std::size_t n = 0; n < store.size(); ++n)
    if (is_journal_row(store[n])) return true;
  return false;
}

// What the unlocked part of the start works from.
struct StartPlan {
  // A continuation keeps the running number; a fresh scan takes the current one plus one. It
  // becomes the session's number only in reset_session, so a refusal before that leaves the old
  // number standing.
  std::uint64_t session = 0;
  bool continuation = false;
  engine::Source source;
  SourceSpec spec;
  engine::ScanSettings settings;
  // A copy of the session's lease taken under the lock, so verification can be handed the
  // reservation without reading the shared state.
  std::optional<engine::DiskReservation> reservation;
  std::optional<std::string> cache_folder;
  bool autosave = false;
};

// The caller holds the lock and has made sure continue_session is set, since it is dereferenced
// here. The checks run in order and the first that fails gives the text; the plan may be partly
// filled by then, which is harmless because the caller drops it on a refusal.
std::expected<void, std::string> check_continuation(const AppStateInner& app,
                                                    const ScanRequest& request,
                                                    engine::ScanMode mode, StartPlan& plan) {
  const engine::ScanState& s = app.state;
  // Journal sessions are refused before the store is examined, so they get their own text even
  // when another condition below would refuse them too.
  if (request.usn_journal || s.usn_journal || (app.store && has_journal_rows(*app.store)))
    return Refusal(USN_NO_CONTINUATION);
  // The null test on the store must come before size(), and the size test is what lets the code
  // below read row 0.
  if (app.source_identity_unavailable || !app.store || app.store->size() == 0 ||
      *request.continue_session != s.session || app.live_candidate_count != 0)
    return Refusal(CONNECTED_SESSION_WITH_RESULTS);
  if (engine::is_quick_mode(mode.code)) return Refusal("Continuation requires a Deep Scan mode");
  if (!s.source) return Refusal("Missing original source");
  if (s.source->id != request.source_id)
    return Refusal("Continuation must use the original source");
  // The spec to verify comes from the first stored row, not from the source registry, so a
  // continuation is checked against the source its results were read from.
  const auto& first = (*app.store)[0].spec;
  if (!first) return Refusal("Source identity was not verified. Start a new scan.");
  plan.spec = *first;
  if (!engine::source_reconnect_verified(plan.spec))
    return Refusal("Source identity was not verified. Start a new scan.");
  if (request.resume_coverage) {
    if (request.mode != s.mode) return Refusal("Resume requires the original scan depth");
    // A resume takes formats and profile from the session, replacing what the request asked for.
    // These values and the checkpoint were not part of the caller's earlier validation, so the
    // settings are parsed again below.
    plan.settings.formats = s.formats;
    plan.settings.performance_profile = s.performance_profile;
    if (!s.checkpoint) return Refusal("No completed scan window to resume");
    plan.settings.checkpoint = s.checkpoint;
    if (auto valid = engine::parse_scan_settings(plan.settings); !valid)
      return Refusal(valid.error());
  } else {
    // A finished run's phase is "finished"; its state says how it ended.
    plan.settings.reuse_metadata = plan.spec.image && s.state == "completed" &&
                                   (s.mode == "quick-check" || s.mode == "quick") &&
                                   s.operation.empty() && s.errors == 0;
  }
  plan.session = *request.continue_session;
  plan.continuation = true;
  plan.source = *s.source;
  return {};
}

// Looks the source up in the registry and numbers the run one above the current session: with
// session 5 in place the plan gets 6. The caller holds the lock, and nothing in the session is
// changed.
std::expected<void, std::string> check_fresh(const AppStateInner& app, const ScanRequest& request,
                                             engine::ScanMode mode, StartPlan& plan) {
  if (request.resume_coverage) return Refusal("Resume requires an existing session");
  const auto found = app.sources.find(request.source_id);
  if (found == app.sources.end())
    return Refusal("Source is no longer available. Refresh the list.");
  plan.source = found->second.row;
  plan.spec = found->second.spec;
  plan.session = app.state.session + 1;
  // A journal scan needs all of these at once: an image, no managed acquisition, no virtual
  // partition and a quick mode. Failing any one gives the same text.
  if (request.usn_journal && (!plan.spec.image || is_managed_acquisition(plan.spec) ||
                              plan.spec.virtual_partition || !engine::is_quick_mode(mode.code)))
    return Refusal("USN requires a fresh Quick Scan of a disk image");
  return {};
}

// An empty string means there is nothing to warn about, and reset_session reads it that way when
// it picks the cache state. The acquisition text comes first, whatever the autosave setting;
// autosave without a folder gives no warning.
std::string cache_warning(const StartPlan& plan, const engine::DiskReservation& reservation,
                          const ScanServices& services) {
  if (is_managed_acquisition(plan.spec)) return ACQUISITION_NOT_CACHEABLE;
  if (plan.autosave && plan.cache_folder) {
    auto checked = services.check_cache_location(reservation, *plan.cache_folder);
    return checked ? std::string() : checked.error();
  }
  if (plan.autosave) return {};
  return AUTOSAVE_DISABLED;
}

// Steps 10.1 to 10.7 of a start: the session becomes the new run's.
void reset_session(AppStateInner& app, const ScanRequest& request, StartPlan& plan,
                   engine::DiskReservation reservation, const std::string& warning,
                   const engine::ScanControlPtr& control, ScanThreadPayload& payload,
                   const ScanServices& services) {
  // Runs with the lock held, after the last check that can refuse the start. A fresh scan drops
  // the rows and file names of the old session, a continuation keeps them.
  app.source_identity_unavailable = false;
  release_session_work(app);
  app.selection.selection.reset();
  app.pending_photo_update.reset();
  std::uint64_t revision = 0;
  if (!plan.continuation) {
    app.session_cache_name = session_file_name(request.source_id);
    app.session_file.reset();
    app.last_saved.reset();
    // A new store replaces the old one instead of being emptied, so another holder of the old
    // shared pointer keeps its rows.
    app.store = std::make_shared<kld::store::ResultStore>();
    app.live_rows.reset();
    app.live_candidate_count = 0;
    app.candidate_updates.clear();
    app.candidate_update_rows.clear();
  } else {
    // The kept rows are indexed for the worker, which seeds its sink with them, and the revision
    // is carried over so that it does not fall back to 0.
    engine::collect_candidate_refs(*app.store, 0, app.store->size(), payload.known_candidates);
    revision = app.state.candidate_revision;
  }
  app.source_lease = std::move(reservation);
  // Both slots get the same control, but the worker and mark_spawn_failed clear only scan_control.
  // The progress slot keeps the control after the run has ended.
  app.scan_control = control;
  app.scan_progress_control = control;
  app.scan_started = std::chrono::steady_clock::now();
  app.stop_requested.reset();
  app.read_rate_sample.reset();

  // The state is built from defaults, so a field not set below loses its old value even in a
  // continuation. It replaces the shared state in one move once complete.
  engine::ScanState s = engine::default_scan_state();
  s.session = plan.session;
  s.state = "scanning";
  s.phase = "opening";
  s.message = plan.continuation ? "Verifying original source; previous results retained"
                                : "Opening source read-only";
  s.cache_status = warning;
  s.mode = request.mode;
  s.formats = plan.settings.formats;
  s.performance_profile = plan.settings.performance_profile;
  s.source = plan.source;
  s.checkpoint = plan.settings.checkpoint;
  // Zero for a fresh scan, whose store was just created; the number of kept rows for a
  // continuation.
  s.found = s.available = app.store->size();
  s.candidate_revision = revision;
  s.usn_journal = request.usn_journal;
  // The autosave switch is tested before the warning: with it off the state is Disabled although
  // the warning is not empty. With it on, any warning text gives Failed and an empty one NotSaved.
  s.cache_state = !app.autosave     ? engine::CacheState::Disabled
                  : warning.empty() ? engine::CacheState::NotSaved
                                    : engine::CacheState::Failed;
  app.state = std::move(s);
  // The hook gets the app after its state was replaced, and it is skipped for a continuation.
  if (!plan.continuation && services.begin_read_evidence)
    services.begin_read_evidence(app, request.source_id, plan.session, control);
}

bool spawn_scan_thread(ScanThreadPayload payload) {
  try {
    // The token is created in the capture, on the starting thread, and lives as long as the
    // closure. The lambda is mutable because the payload is moved out of it. std::thread reports a
    // failed start by throwing std::system_error, which becomes false below.
    std::thread([token = WorkerToken(), payload = std::move(payload)]() mutable {
      scan_worker_finish(std::move(payload));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The thread never started: a session still the run's is not left busy.
void mark_spawn_failed(const AppState& app, std::uint64_t session,
                       const engine::ScanControlPtr& control) {
  auto guard = lock_app(*app);
  // Between the reset and this call the lock was free, so the number is compared again; a session
  // that has since moved on is left alone.
  if (!guard || app->state.session != session) return;
  app->scan_control.reset();
  control->finish();
  app->state.state = "failed";
  app->state.phase = "finished";
  app->state.message = FAILED_TO_SPAWN_THREAD;
}

}  // namespace

// Either the acquisition itself or only its digest marks the spec; one of them is enough.
bool is_managed_acquisition(const SourceSpec& spec) {
  return spec.mapped_acquisition != nullptr || spec.mapped_acquisition_digest.has_value();
}

std::expected<std::uint64_t, std::string> start_scan_session(
    const AppState& app, const ScanRequest& request, OperationTicket ticket,
    CompletionHandle handle, std::shared_ptr<const ScanServices> services) {
  // Mode and settings are parsed before the lock is taken, so a malformed request is refused
  // without looking at the session.
  auto mode = engine::parse_scan_mode(request.mode);
  if (!mode) return Refusal(mode.error());
  StartPlan plan;
  plan.settings = engine::default_scan_settings();
  plan.settings.formats = request.formats.value_or(std::vector<std::string>{});
  plan.settings.performance_profile =
      request.profile.value_or(std::string(engine::PROFILE_BALANCED));
  plan.settings.usn_journal = request.usn_journal;
  if (auto valid = engine::parse_scan_settings(plan.settings); !valid)
    return Refusal(valid.error());

  {
    auto guard = lock_app(*app);
    if (!guard) return Refusal(guard.error());
    // The ticket must still own the source-operation slot and must not have been stopped. Both are
    // tested before the request is compared with the session.
    if (auto current = engine::check_operation_current(app->source_operation, ticket.control());
        !current)
      return Refusal(current.error());
    if (stopped_without_proceed(*ticket.control())) return Refusal("Source verification cancelled");
    auto checked = request.continue_session ? check_continuation(*app, request, *mode, plan)
                                            : check_fresh(*app, request, *mode, plan);
    if (!checked) return Refusal(checked.error());
    plan.reservation = app->source_lease;
    plan.cache_folder = app->cache_folder;
    plan.autosave = app->autosave;
  }

  // The lock is free here, so the session may change meanwhile. The held reservation is passed by
  // pointer into the plan, which is why it is reset only after verify has returned.
  auto verified = services->verify(plan.spec, plan.reservation ? &*plan.reservation : nullptr,
                                   ticket.control());
  plan.reservation.reset();
  if (!verified) return Refusal(verified.error());
  auto& [spec, reservation] = *verified;
  // Must come before reset_session, which moves the reservation away. The folder check also runs
  // without the lock.
  const std::string warning = cache_warning(plan, reservation, *services);

  const engine::ScanControlPtr control = new_scan_control();
  ScanThreadPayload payload;
  {
    auto guard = lock_app(*app);
    if (!guard) return Refusal(guard.error());
    // Closing the operation can still refuse, for example when the session number changed during
    // verification. It shares one lock hold with the reset, so no other change fits between the
    // two.
    if (auto finished = finish_source_operation(ticket, *app); !finished)
      return Refusal(finished.error());
    reset_session(*app, request, plan, std::move(reservation), warning, control, payload,
                  *services);
  }
  // The scan gets the spec returned by verify, not the one the plan was made from.
  payload.spec = std::move(spec);
  if (plan.continuation) payload.continuation = plan.session;
  payload.handle = std::move(handle);
  payload.settings = std::move(plan.settings);
  payload.mode = *mode;
  payload.control = control;
  payload.app = app;
  payload.session = plan.session;
  payload.services = services;
  // The payload is gone after this call whichever way it ends, so the failure path below works
  // from plan.session and the separate control pointer.
  const bool started =
      services->spawn ? services->spawn(std::move(payload)) : spawn_scan_thread(std::move(payload));
  if (!started) {
    mark_spawn_failed(app, plan.session, control);
    return Refusal(FAILED_TO_SPAWN_THREAD);
  }
  return plan.session;
}

void scan_worker_finish(ScanThreadPayload payload) {
  // The reference stays good to the end because the payload, held by value, owns the services.
  const ScanServices& services = *payload.services;
  engine::ScanProgressSink sink(payload.app, payload.session, payload.control,
                                payload.continuation.has_value());
  sink.identity_map() = std::move(payload.known_candidates);
  // The lock is not held during the scan; the session can be read, stopped or replaced while it
  // runs.
  ScanRunResult result =
      services.run(payload.spec, payload.mode, payload.settings, payload.control, sink);

  bool autosave = false;
  std::string final_state;
  std::uint64_t found = 0;
  {
    auto guard = lock_app(*payload.app);
    if (!guard) return;
    AppStateInner& app = *payload.app;
    engine::ScanState& s = app.state;
    // Another session has taken over. Its state, its control slot and the notification are left
    // untouched, and the result is dropped.
    if (s.session != payload.session) return;
    // finish() hands back the remembered run state, which tells further down whether the run was
    // cancelled.
    const engine::RunState remembered = payload.control->finish();
    app.scan_control.reset();

    // With a stop already recorded the elapsed time is left as it stands. Otherwise whole seconds
    // are counted, cut down: 90.7 seconds give 90. The comparison keeps a negative span out of the
    // unsigned field.
    if (!app.stop_requested) {
      s.elapsed = 0;
      if (app.scan_started) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *app.scan_started)
          s.elapsed = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(now - *app.scan_started).count());
      }
    }
    app.stop_requested.reset();
    s.speed = 0.0;
    s.read_rate = 0.0;
    // Copied before the final state is chosen, because scan_final_state takes the error count from
    // here.
    s.errors = payload.control->read_failures();
    s.read_requests = payload.control->read_requests();
    s.bytes_read = std::to_string(payload.control->bytes_read());
    s.phase = "finished";
    s.found = s.available = app.store ? app.store->size() : 0;

    const bool fault = std::holds_alternative<ScanInternalFault>(result);
    if (fault) {
      s.state = "failed";
      s.message = PARSER_STOPPED_FINAL;
    } else {
      // The two ordinary endings are folded into one expected value. Moving the string out does
      // not change which alternative the variant holds, so the later test on result still works.
      std::expected<engine::ScanOutcome, std::string> plain =
          std::holds_alternative<std::string>(result)
              ? std::expected<engine::ScanOutcome, std::string>(
                    std::unexpect, std::get<std::string>(std::move(result)))
              : std::expected<engine::ScanOutcome, std::string>(
                    std::get<engine::ScanOutcome>(result));
      if (plain) s.unreadable = std::to_string(plain->unreadable_bytes);
      const engine::ScanFinalState ending = engine::scan_final_state(
          plain, {sink.limit_raised(), remembered == engine::RunState::Cancelled, s.errors});
      s.state = ending.state;
      s.message = ending.message;
      if (ending.progress) s.progress = ending.progress;
      // An error that follows a cancel ends as "cancelled", so it does not count as a failure of
      // the source.
      const bool failed_error = !plain && s.state == "failed";
      const bool bound_image =
          is_managed_acquisition(payload.spec) || engine::has_image_descriptor(payload.spec);
      const std::string& text = plain ? std::string() : plain.error();
      // A continuation recognises a changed source by phrases in the error text. Rewording those
      // errors elsewhere would change which sessions are disconnected here.
      const bool source_changed = failed_error && payload.continuation &&
                                  (text.find("identity changed") != std::string::npos ||
                                   text.find("fingerprint changed") != std::string::npos ||
                                   text.find("image changed") != std::string::npos ||
                                   text.find("source bytes changed") != std::string::npos);
      if ((failed_error && bound_image) || source_changed) {
        // This flag makes check_continuation refuse the session and also rules out the automatic
        // save below.
        app.source_identity_unavailable = true;
        release_session_work(app);
      }
    }
    if (fault &&
        (is_managed_acquisition(payload.spec) || engine::has_image_descriptor(payload.spec))) {
      app.source_identity_unavailable = true;
      release_session_work(app);
    }
    const std::size_t rows = app.store ? app.store->size() : 0;
    // An image session with no rows and no candidate reads under way has no further use for its
    // lease.
    if ((is_managed_acquisition(payload.spec) || engine::has_image_descriptor(payload.spec)) &&
        rows == 0 && app.candidate_reads == 0)
      app.source_lease.reset();
    if (services.record_read_evidence)
      services.record_read_evidence(app, payload.control,
                                    std::holds_alternative<engine::ScanOutcome>(result));
    autosave = !is_managed_acquisition(payload.spec) && !app.source_identity_unavailable &&
               rows != 0 && app.cache_folder && app.autosave;
    // Marked busy in the same lock hold that writes the final state, so a reader does not see the
    // run finished with the pending save unannounced.
    if (autosave) {
      s.cache_busy = true;
      s.cache_status = SAVING_SCAN_CACHE;
    }
    final_state = s.state;
    found = rows;
  }
  bool save_failed = false;
  // The save and the notification run after the lock is released, working from the copies of state
  // and row count taken above.
  if (autosave) save_failed = !save_session_cache(payload.app, std::nullopt, services.save);
  if (payload.handle.settings && payload.handle.display)
    format_completion_message(*payload.handle.settings, *payload.handle.display, final_state, found,
                              save_failed);
}

engine::ScanEnvironment system_scan_environment(const kld::platform::DiskTopology& topology) {
  engine::ScanEnvironment env;
  env.probes.next_primary_partition = engine::next_primary_partition;
  env.gate = engine::session_source_gate(topology);
  env.journal = engine::usn_scan_steps(topology);
  // The lambdas keep a pointer to the topology, so it must outlive the environment and the
  // services built on it.
  env.disk_identity = [topo = &topology](const SourceSpec& s) {
    return engine::physical_disk_identity(s, *topo);
  };
  env.open_source = [topo = &topology](const SourceSpec& s, const engine::ScanControlPtr& control) {
    return engine::open_source_reader_cancellable(s, control, *topo);
  };
  return env;
}

std::shared_ptr<const ScanServices> system_scan_services(
    const kld::platform::DiskTopology& topology) {
  const kld::platform::DiskTopology* topo = &topology;
  auto services = std::make_shared<ScanServices>();
  services->run = [topo](const SourceSpec& spec, engine::ScanMode mode,
                         const engine::ScanSettings& settings, const ScanControlPtr& control,
                         engine::ScanSink& sink) -> ScanRunResult {
    const engine::ScanEnvironment env = system_scan_environment(*topo);
    // Nothing may escape the scan thread: a failure the driver did not turn
    // into a sentence is the internal fault.
    try {
      auto r = engine::run_scan(spec, mode, settings, control, sink, env);
      // A driver error is an ordinary ending with a sentence; only a thrown exception becomes
      // ScanInternalFault.
      if (!r) return std::move(r.error());
      return *r;
    } catch (const std::exception&) {
      return ScanInternalFault{};
    } catch (...) {
      return ScanInternalFault{};
    }
  };
  services->begin_read_evidence = begin_storage_read_evidence;
  services->record_read_evidence = record_storage_read_evidence;
  services->verify = [topo](SourceSpec spec, const engine::DiskReservation* held,
                            const ScanControlPtr& control) {
    return engine::verify_mapped_image_source(std::move(spec), held, control, *topo);
  };
  services->check_cache_location =
      [topo](const engine::DiskReservation& reservation,
             const std::string& folder) -> std::expected<void, std::string> {
    auto checked =
        engine::check_cache_location(engine::ids_of_optional_set(reservation), folder, *topo);
    if (!checked) return std::unexpected(checked.error().message());
    return {};
  };
  services->save = system_session_save_services(topology);
  return services;
}

std::shared_ptr<const ScanServices> observed_scan_services(
    std::shared_ptr<const ScanServices> services,
    std::function<void(const engine::ScanProgress&)> seen) {
  auto observed = std::make_shared<ScanServices>(*services);
  // The wrapped run is captured from the original services, so the observing lambda does not call
  // itself. The given services stay unchanged.
  observed->run = [run = services->run, seen = std::move(seen)](
                      const SourceSpec& spec, engine::ScanMode mode,
                      const engine::ScanSettings& settings, const ScanControlPtr& control,
                      engine::ScanSink& sink) -> ScanRunResult {
    engine::ObservedScanSink shown(sink, seen);
    return run(spec, mode, settings, control, shown);
  };
  return observed;
}

}  // namespace kld::app
