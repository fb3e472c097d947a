/*
 * Turns the scan and candidate-list commands into operations on the shared application state and
 * their results into reply text. The handlers in the unnamed namespace read the call's arguments,
 * pass them to a body function and encode what comes back, while the body functions take the state
 * lock themselves and so are called without it. Starting a scan differs: its handler holds the
 * lock just long enough to claim the source operation, then hands the resulting ticket to the
 * session start. Candidate reads must name the current session and fail once it has changed. The
 * registration function at the end ties command names to handlers.
 */
#include "app/command/scan_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "app/payloads/candidate_replies.h"
#include "app/payloads/scan_replies.h"
#include "app/shell/scan_start.h"
#include "app/shell/source_ticket.h"
#include "engine/records/live_scan_state.h"

namespace kld::app {

namespace {

using kld::store::CandidateRow;

// Shared last step of the handlers that reply with encoded data: an encoding failure becomes the
// command's error text, a success is moved out unchanged.
CommandResult answer(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + std::string(text.error().message()));
  return std::move(*text);
}

// The rows a page is cut from: the reopened session's list while it holds
// rows, else the result store.
bool pages_live_rows(const AppStateInner& app) {
  // An empty live list counts as absent, so a reopened session without rows yet is still served
  // from the result store.
  return app.live_rows && app.live_rows->size() != 0;
}

// Rounds down, so 2.9 seconds gives 2. The early return matters because the result is unsigned: a
// start later than now would otherwise turn a negative count into a huge one. That order can
// occur, since callers read the clock before they wait for the lock.
std::uint64_t whole_seconds_since(std::optional<SteadyTime> start, SteadyTime now) {
  if (!start || now < *start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - *start).count());
}

CommandResult start_scan(const CommandCall& call) {
  const CommandContext& ctx = *call.context;
  ScanRequest request;
  request.source_id = call.args.text("sourceId");
  request.mode = call.args.text("mode");
  request.formats = call.args.opt_texts("formats");
  request.profile = call.args.opt_text("profile");
  // Kept optional, unlike the two flags below, so that a missing session number stays distinct
  // from 0; a missing flag simply means false.
  request.continue_session = call.args.opt_number("continueSession");
  request.resume_coverage = call.args.opt_flag("resumeCoverage").value_or(false);
  request.usn_journal = call.args.opt_flag("usnJournal").value_or(false);
  // Declared outside the locked block so the claim outlives the guard. The lock is released at the
  // closing brace, before start_scan_session is called with the same application state.
  std::optional<OperationTicket> ticket;
  {
    auto guard = lock_app(*ctx.app);
    if (!guard) return std::unexpected(guard.error());
    auto begun = begin_source_operation(ctx.app, *ctx.app);
    if (!begun) return std::unexpected(begun.error());
    ticket.emplace(std::move(*begun));
  }
  CompletionHandle handle;
  handle.settings = ctx.notifications;
  // The display outlives every scan the dispatcher starts: not owned here.
  if (ctx.display)
    handle.display = std::shared_ptr<kld::platform::NotificationDisplay>(ctx.display, [](auto*) {});
  // A context without a topology falls back to the system's own disks.
  auto services =
      system_scan_services(ctx.topology ? *ctx.topology : kld::platform::system_disk_topology());
  if (ctx.scan_progress_seen)
    services = observed_scan_services(std::move(services), ctx.scan_progress_seen);
  auto started = start_scan_session(ctx.app, request, std::move(*ticket), std::move(handle),
                                    std::move(services));
  if (!started) return std::unexpected(started.error());
  // The number goes out as bare digits, which is already valid JSON, so no encoder is needed.
  return std::to_string(*started);
}

// Commands with nothing to return reply with the JSON literal null.
CommandResult pause_scan(const CommandCall& call) {
  if (auto r = pause_scan_body(*call.context->app); !r) return std::unexpected(r.error());
  return "null";
}

CommandResult resume_scan(const CommandCall& call) {
  if (auto r = resume_scan_body(*call.context->app); !r) return std::unexpected(r.error());
  return "null";
}

CommandResult cancel_scan(const CommandCall& call) {
  if (auto r = cancel_scan_body(*call.context->app, std::chrono::steady_clock::now()); !r)
    return std::unexpected(r.error());
  return "null";
}

CommandResult get_scan_state(const CommandCall& call) {
  auto state = scan_state_body(*call.context->app, std::chrono::steady_clock::now());
  if (!state) return std::unexpected(state.error());
  return answer(encode_scan_state(std::move(*state)));
}

CommandResult list_candidates(const CommandCall& call) {
  auto rows = list_candidates_body(*call.context->app, call.args.number("session"),
                                   call.args.number("start"), call.args.number("limit"));
  if (!rows) return std::unexpected(rows.error());
  return answer(encode_candidate_rows(std::move(*rows)));
}

CommandResult live_candidate_page(const CommandCall& call) {
  auto page = live_candidate_page_body(*call.context->app, call.args.number("session"),
                                       call.args.number("start"), call.args.number("limit"));
  if (!page) return std::unexpected(page.error());
  return answer(encode_live_page(std::move(*page)));
}

CommandResult list_candidate_updates(const CommandCall& call) {
  auto updates = candidate_updates_body(*call.context->app, call.args.number("session"),
                                        call.args.number("since"));
  if (!updates) return std::unexpected(updates.error());
  return answer(encode_candidate_updates(std::move(*updates)));
}

}  // namespace

std::expected<void, std::string> pause_scan_body(AppStateInner& app) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  // A missing control and a refused pause give the same error. The state text changes only after
  // the control has accepted, so a refusal leaves it as it was.
  if (!app.scan_control || !app.scan_control->pause())
    return std::unexpected(std::string(NO_RUNNING_SCAN));
  app.state.state = "paused";
  return {};
}

std::expected<void, std::string> resume_scan_body(AppStateInner& app) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  if (!app.scan_control || !app.scan_control->resume())
    return std::unexpected(std::string(NO_PAUSED_SCAN));
  app.state.state = "scanning";
  return {};
}

// Succeeds even when nothing is running, so a caller can cancel without checking the state first.
// With only a source operation active, that operation is asked to stop and the scan state stays
// untouched.
std::expected<void, std::string> cancel_scan_body(AppStateInner& app, SteadyTime now) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  // A source verification, image registration or session opening stops too.
  if (app.source_operation) app.source_operation->request_stop();
  if (app.scan_control) {
    engine::ScanState& s = app.state;
    // Only the first cancel records the elapsed time and the stop moment. If cancels arrive at 10
    // and 14 seconds, elapsed stays 10, while the stop requests below are sent again.
    if (s.state != "cancelling") {
      s.elapsed = whole_seconds_since(app.scan_started, now);
      app.stop_requested = now;
      s.state = "cancelling";
      s.message = std::string(STOP_REQUESTED_TEXT);
      s.speed = 0.0;
    }
    for (auto* request : {&app.preview_request, &app.thumbnail_request})
      if (*request && (*request)->stop) (*request)->stop->store(true, std::memory_order_release);
    app.scan_control->request_stop();
  }
  return {};
}

// Polling is not a pure read: it replaces the stored read-rate sample and, during a cancel, breaks
// pending reads again on each call. Callers therefore share one sample, and the lock is held
// throughout.
std::expected<engine::ScanState, std::string> scan_state_body(AppStateInner& app, SteadyTime now) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  engine::LiveScanInputs in;
  in.scan_running = app.scan_control != nullptr;
  in.now = now;
  // A scan without a recorded start counts from now: elapsed 0.
  in.started = app.scan_started && *app.scan_started <= now ? *app.scan_started : now;
  in.stop_requested = app.stop_requested;
  if (in.scan_running && app.scan_progress_control) {
    const engine::ScanControl& c = *app.scan_progress_control;
    in.reader = engine::SourceReadCounters{c.bytes_read(), c.read_requests(), c.read_failures()};
    // Reads started after the first cancel are broken too.
    if (app.state.state == "cancelling") engine::cancel_pending_io(c);
  }
  in.recovering = app.candidate_work;
  in.source_blocked = app.source_identity_unavailable;
  in.source_verifying = app.source_operation != nullptr;
  in.recovery_progress = app.state.recovery_progress;
  std::optional<engine::ReadRateSample> sample;
  if (app.read_rate_sample)
    sample = engine::ReadRateSample{app.read_rate_sample->at, app.read_rate_sample->bytes_read};
  engine::ScanState out = engine::live_scan_state(app.state, sample, in);
  // Without a recorded start the average is taken over one second.
  if (in.reader && !app.scan_started && out.state != "cancelling")
    out.speed = static_cast<double>(in.reader->bytes_read);
  // Written back even when empty, so a sample dropped during the calculation does not linger as
  // the base for the next poll.
  if (sample)
    app.read_rate_sample = ReadRateSample{sample->at, sample->bytes};
  else
    app.read_rate_sample.reset();
  return out;
}

std::expected<std::vector<CandidateRow>, std::string> list_candidates_body(AppStateInner& app,
                                                                           std::uint64_t session,
                                                                           std::uint64_t start,
                                                                           std::uint64_t limit) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  // Checked under the same lock that covers the row read, so a page cannot mix rows from two
  // sessions.
  if (session != app.state.session) return std::unexpected(std::string(SCAN_SESSION_CHANGED));
  // A larger limit is shortened without an error, so a caller must go by the number of rows
  // received, not the number requested.
  const std::uint64_t capped = std::min(limit, CANDIDATE_PAGE_LIMIT);
  if (pages_live_rows(app))
    return kld::store::live_candidate_list_page(*app.live_rows, start, capped);
  if (!app.store) return std::vector<CandidateRow>{};
  return kld::store::store_candidate_page(*app.store, start, capped);
}

// Stamp and rows are taken under one lock, so the count and revision describe the same moment as
// the rows beside them.
std::expected<kld::store::LivePage, std::string> live_candidate_page_body(AppStateInner& app,
                                                                          std::uint64_t session,
                                                                          std::uint64_t start,
                                                                          std::uint64_t limit) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  if (session != app.state.session) return std::unexpected(std::string(SCAN_SESSION_CHANGED));
  kld::store::LivePage page;
  page.stamp.session = app.state.session;
  page.stamp.revision = app.state.candidate_revision;
  const std::uint64_t capped = std::min(limit, LIVE_PAGE_LIMIT);
  if (pages_live_rows(app)) {
    page.stamp.count = app.live_rows->size();
    // A start past the end is pulled back to the count and reported that way: with 40 rows, a
    // start of 100 yields page.start 40.
    page.start = std::min(start, page.stamp.count);
    page.rows = kld::store::live_candidate_list_page(*app.live_rows, page.start, capped);
  } else {
    page.stamp.count = app.store ? app.store->size() : 0;
    page.start = std::min(start, page.stamp.count);
    if (app.store) page.rows = kld::store::store_candidate_page(*app.store, page.start, capped);
  }
  return page;
}

std::expected<CandidateUpdates, std::string> candidate_updates_body(AppStateInner& app,
                                                                    std::uint64_t session,
                                                                    std::uint64_t since) {
  auto guard = lock_app(app);
  if (!guard) return std::unexpected(guard.error());
  if (session != app.state.session) return std::unexpected(std::string(SCAN_SESSION_CHANGED));
  CandidateUpdates out;
  // With no newer updates the caller gets its own revision back and can send it again unchanged.
  out.revision = since;
  const std::size_t rows = app.store ? app.store->size() : 0;
  std::uint64_t visited = 0;
  // upper_bound skips the revision already seen. With updates at 6, 7 and 9, since 6 yields 7 and
  // 9, and the returned revision 9 is the next since. When the limit cuts the walk short, the next
  // call continues from there.
  for (auto it = app.candidate_updates.upper_bound(since);
       it != app.candidate_updates.end() && visited < CANDIDATE_UPDATES_LIMIT; ++it, ++visited) {
    out.revision = it->first;
    // An index beyond the store is left out, yet its revision has already been taken over and it
    // counts towards the limit, so the caller moves past it instead of fetching it forever.
    // Without a store, rows is 0 and the store is never dereferenced.
    if (it->second < rows) out.rows.emplace_back(it->second, (*app.store)[it->second].row);
  }
  return out;
}

// These strings are the names callers dispatch by, so renaming one breaks its callers even though
// the code still compiles.
void wire_scan_commands(Dispatcher& dispatcher) {
  dispatcher.wire("start_scan", start_scan);
  dispatcher.wire("pause_scan", pause_scan);
  dispatcher.wire("resume_scan", resume_scan);
  dispatcher.wire("cancel_scan", cancel_scan);
  dispatcher.wire("get_scan_state", get_scan_state);
  dispatcher.wire("list_candidates", list_candidates);
  dispatcher.wire("live_candidate_page", live_candidate_page);
  dispatcher.wire("list_candidate_updates", list_candidate_updates);
}

}  // namespace kld::app
