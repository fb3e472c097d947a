/*
 * Answers the commands that preview, inspect, compare and validate candidates of the current scan
 * session, and wires them by name into the dispatcher. A command that reads works in three steps:
 * under the app lock it checks the session, clones the entries and places a mark; with the lock
 * released it calls a PreviewServices function; then it locks again to release the mark. Results
 * are written back to the shared AppStateInner in that last step, and only after the session
 * number has been compared a second time. A preview or thumbnail also leaves a request id and a
 * stop flag in the state, through which another call can cancel it while it runs.
 */
#include "app/command/preview_commands.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/command/command_errors.h"
#include "app/command/entry_copy.h"
#include "app/command/task_marks.h"
#include "app/payloads/argument_records.h"
#include "app/payloads/candidate_replies.h"
#include "app/payloads/inspection_replies.h"
#include "app/shell/session_reopen.h"
#include "app/shell/source_ticket.h"
#include "app/shell/thumbnail_cache.h"
#include "engine/output/mapped_source.h"
#include "engine/preview/candidate_photo.h"
#include "engine/preview/candidate_preview.h"
#include "engine/preview/thumbnail.h"
#include "engine/scan/interactive_lane.h"
#include "engine/store/recovery_selection.h"

namespace kld::app {

namespace {

using engine::CandidatePreview;
using kld::store::CandidateEntry;
using Services = std::shared_ptr<const PreviewServices>;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Turns a failed encoding into a command error, so a reply that cannot be written as JSON never
// reaches the caller as a success.
CommandResult reply_of(engine::ReplyText text) {
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

// Lets the lock go before a reply is written.
void unlock(std::expected<AppGuard, std::string>& guard) { AppGuard release = std::move(*guard); }

// The release store pairs with the acquire load in raised(). A null flag is ignored, so callers
// need not test for one.
void raise(const CancelFlag& flag) {
  if (flag) flag->store(true, std::memory_order_release);
}

bool raised(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// Only raises the flag; the slot stays in place and the running read is not waited for. The caller
// holds the app lock, since the slot is shared state.
void cancel_thumbnail_request(AppStateInner& s) {
  if (s.thumbnail_request) raise(s.thumbnail_request->stop);
}

// The pointer leads into the store, so it may be used only while the app lock is held; the
// commands clone the entry before they let go. Null covers three cases: no store, an unknown id,
// and an index past the end of the store.
const CandidateEntry* find_entry(const AppStateInner& s, std::string_view id) {
  if (!s.store) return nullptr;
  auto index = s.store->lookup_candidate_id(id);
  if (!index || *index >= s.store->size()) return nullptr;
  return &(*s.store)[*index];
}

// A scan, a batch, the cache, or another foreground read keeps the
// session from being idle.
bool busy_or_unverified(const AppStateInner& s) {
  // A paused scan counts as busy too, because its scan control is still set. Commands that may run
  // during a pause make their own checks instead.
  return s.source_identity_unavailable || s.scan_control || s.candidate_work ||
         s.state.cache_busy || s.candidate_reads != 0;
}

// The optional stamp of a batch.
std::optional<kld::store::QueryStamp> stamp_arg(const CommandCall& call, std::string_view key) {
  const auto* stamp = call.args.record<kld::store::QueryStamp>(key);
  if (!stamp) return std::nullopt;
  return *stamp;
}

// ---------------------------------------------------------------------------

CommandResult preview_candidate(const CommandCall& call, const PreviewServices& sv) {
  const CommandArgs& a = call.args;
  const std::uint64_t session = a.number("session");
  const std::string& id = a.text("id");
  const bool binary = a.flag("binary");
  const bool salvage = a.opt_flag("salvage").value_or(false);
  const bool cache_only = a.opt_flag("cacheOnly").value_or(false);
  // A caller that sends no request id shares the id "selected", and that is the id to name when
  // cancelling such a preview.
  const std::string request = a.opt_text("request").value_or("selected");
  const bool publish = a.opt_flag("publishPhoto").value_or(true);
  if (request.size() > MAX_REQUEST_ID) return refuse(INVALID_PREVIEW_REQUEST);

  const AppState& app = call.context->app;
  std::optional<ReadMark> mark;
  std::optional<CandidateEntry> entry;
  engine::ScanControlPtr lane;
  // A fresh flag for each call, so a cancel meant for an earlier request with the same id cannot
  // stop this one.
  const CancelFlag token = new_cancel_flag();
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    if (s.source_identity_unavailable) return refuse(SOURCE_IDENTITY_UNAVAILABLE);
    // cacheOnly matters only while a scan control is set; without one the call goes on to a real
    // read. Any cached size will do here, as the lookup takes no pixel size. Binary and salvage
    // requests are refused because a thumbnail cannot answer them.
    if (cache_only && s.scan_control) {
      // Nothing is read while the scan has the source.
      if (binary || salvage) return refuse(NOT_IN_RAM_CACHE);
      SharedPreview hit = lookup_any_thumbnail(s.thumbnail_cache, id);
      if (!hit) return refuse(NOT_IN_RAM_CACHE);
      unlock(guard);
      // The cached preview is shared and const, so the note is added to a copy and the cache keeps
      // the original text.
      CandidatePreview cached = *hit;
      cached.note += CACHED_THUMBNAIL_NOTE;
      return reply_of(encode_preview_reply(std::move(cached)));
    }
    auto allowed = check_preview_allowed(s);
    if (!allowed) return std::unexpected(allowed.error());
    if (s.candidate_reads != 0) {
      // The retry is to win the lane: the grid's read gives way.
      cancel_thumbnail_request(s);
      return refuse(PREVIEW_LANE_BUSY);
    }
    const CandidateEntry* stored = find_entry(s, id);
    if (!stored) return refuse(FILE_NOT_IN_SESSION);
    // The read runs without the lock, when the store may change or be replaced, so it works on its
    // own copy of the row.
    entry = clone_candidate_entry(*stored);
    // Placed after the last check that can refuse, so a refused call leaves no mark behind. The
    // slot carries the id and the flag that cancel_thumbnail looks for.
    mark.emplace(app, s, &AppStateInner::preview_request, RequestSlot{request, token});
    lane = std::move(*allowed);
  }

  // The app lock is not held here. That is what lets cancel_thumbnail take it and raise the token
  // while the read is under way.
  auto result = engine::run_preview_lane(lane, engine::FOREGROUND_LANE_BUDGET, token, [&] {
    return sv.preview(*entry, binary, salvage, sv.gate);
  });

  {
    auto guard = lock_app(*app);
    if (guard) {
      AppStateInner& s = *app;
      mark->release(s);
      // The photo goes to the row only if the session is the one the read began in and no cancel
      // came. This must happen before the result is moved into the reply below. If the lock could
      // not be taken, publishing is skipped and the preview is still answered.
      if (publish && session == s.state.session && !raised(token) && result && result->photo)
        ensure_photo_metadata(s, id, *result->photo);
    }
  }
  // A cancel wins over whatever the work answered.
  if (raised(token)) return refuse(PREVIEW_CANCELLED_TEXT);
  if (!result) return std::unexpected(std::move(result.error()));
  return reply_of(encode_preview_reply(std::move(*result)));
}

bool valid_policy(std::string_view policy) {
  return policy == "off" || policy == "cache" || policy == "balanced" || policy == "interactive";
}

// While a scan runs (not paused), thumbnails are paced from the end of the
// last one.
bool thumbnail_throttled(const AppStateInner& s, std::string_view policy,
                         std::chrono::steady_clock::time_point now) {
  // The comparisons below are strict. With the last thumbnail ended 1000 ms ago, "balanced" still
  // waits (1000 < 1500) but "interactive" may go (1000 is not below 350); at exactly 1500 ms
  // "balanced" may go as well. The first thumbnail has no earlier end to wait for.
  if (!s.scan_control || s.state.state == "paused" || !s.last_thumbnail_end) return false;
  const auto since = now - *s.last_thumbnail_end;
  if (policy == "interactive") return since < INTERACTIVE_THUMBNAIL_PACE;
  if (policy == "balanced") return since < BALANCED_THUMBNAIL_PACE;
  return false;
}

// Looks in the cache first, then reads on the lane and stores the outcome. A cache hit is answered
// before the scan, lane and pacing checks, so thumbnails already made stay available while a scan
// runs.
CommandResult thumbnail_candidate(const CommandCall& call, const PreviewServices& sv) {
  const CommandArgs& a = call.args;
  const std::uint64_t session = a.number("session");
  const std::string& id = a.text("id");
  const std::uint64_t pixels = a.number("pixels");
  const std::string& policy = a.text("policy");
  const std::uint64_t cache_mb = a.number("cacheMb");
  const std::string& request = a.text("request");
  const bool publish = a.opt_flag("publishPhoto").value_or(true);
  // Only these three sizes are accepted; 200 is refused, not rounded. The check also makes the
  // narrowing to 32 bits below lossless.
  if ((pixels != 160 && pixels != 256 && pixels != 512) || !valid_policy(policy) ||
      request.size() > MAX_REQUEST_ID)
    return refuse(INVALID_THUMBNAIL_OPTIONS);
  const auto edge = static_cast<std::uint32_t>(pixels);

  const AppState& app = call.context->app;
  std::optional<ReadMark> mark;
  std::optional<CandidateEntry> entry;
  engine::ScanControlPtr lane;
  const CancelFlag token = new_cancel_flag();
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    if (s.source_identity_unavailable) return refuse(SOURCE_IDENTITY_UNAVAILABLE);
    // Trimming comes before the lookup, so the limit sent with this call takes effect even when
    // the call is then answered from the cache.
    trim_thumbnail_cache(s.thumbnail_cache, cache_mb);
    if (SharedPreview hit = lookup_thumbnail(s.thumbnail_cache, id, edge)) {
      unlock(guard);
      return reply_of(encode_thumbnail_reply(*hit));
    }
    // A JSON null is a success without a picture: under "off" and "cache" a miss during a scan,
    // paused or not, is an expected outcome and not an error.
    if (s.scan_control && (policy == "off" || policy == "cache")) return "null";
    auto allowed = check_preview_allowed(s);
    if (!allowed) return std::unexpected(allowed.error());
    // Unlike a full preview, a thumbnail never asks a running read to give way; it is refused and
    // the caller has to ask again.
    if (s.candidate_reads != 0 || thumbnail_throttled(s, policy, sv.now()))
      return refuse(PREVIEW_LANE_BUSY);
    const CandidateEntry* stored = find_entry(s, id);
    if (!stored) return refuse(FILE_NOT_IN_SESSION);
    entry = clone_candidate_entry(*stored);
    mark.emplace(app, s, &AppStateInner::thumbnail_request, RequestSlot{request, token});
    lane = std::move(*allowed);
  }

  auto result = engine::run_preview_lane(lane, engine::THUMBNAIL_LANE_BUDGET, token,
                                         [&] { return sv.thumbnail(*entry, edge, sv.gate); });

  // Unlike in preview_candidate, a lock failure here ends the call, because the steps below all
  // work on the shared state.
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& s = *app;
  mark->release(s);
  // Set before the cancel and error checks, so a cancelled or failed read also starts the pacing
  // interval. A "balanced" read that ends at 10.0 s holds back the next one until 11.5 s.
  s.last_thumbnail_end = sv.now();
  // Keeps a picture read for an earlier session out of the cache of the present one, and lets a
  // cancel win over a finished result.
  if (session != s.state.session || raised(token)) return refuse(THUMBNAIL_CANCELLED);
  if (!result) return std::unexpected(std::move(result.error()));
  if (publish && result->photo) ensure_photo_metadata(s, id, *result->photo);
  // One immutable object serves both the cache and the reply, so encoding can run after the lock
  // is released. The photo is published above because this line moves the result away.
  auto shared = std::make_shared<const CandidatePreview>(std::move(*result));
  store_thumbnail(s.thumbnail_cache, id, edge, shared, cache_mb);
  unlock(guard);
  return reply_of(encode_thumbnail_reply(*shared));
}

// Cancels a preview as well as a thumbnail, whichever slot holds the request id. It answers null
// in every case once the lock is held, also for a stale session or an id that matches nothing, so
// the answer does not tell whether a read was stopped. The command that owns the read reports the
// cancel.
CommandResult cancel_thumbnail(const CommandCall& call) {
  const std::uint64_t session = call.args.number("session");
  const std::string& request = call.args.text("request");
  const AppState& app = call.context->app;
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  AppStateInner& s = *app;
  if (session != s.state.session) return "null";
  if (s.thumbnail_request && s.thumbnail_request->id == request) raise(s.thumbnail_request->stop);
  if (s.preview_request && s.preview_request->id == request) raise(s.preview_request->stop);
  return "null";
}

// Reads one candidate in detail and puts the refreshed entry back in its row. It passes no request
// slot and no stop flag, so cancel_thumbnail cannot reach it.
CommandResult inspect_candidate(const CommandCall& call, const PreviewServices& sv) {
  const std::uint64_t session = call.args.number("session");
  const std::string& id = call.args.text("id");
  const AppState& app = call.context->app;
  std::optional<ReadMark> mark;
  std::optional<CandidateEntry> entry;
  engine::ScanControlPtr lane;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    if (busy_or_unverified(s)) return refuse(WAIT_OR_RECONNECT);
    const CandidateEntry* stored = find_entry(s, id);
    if (!stored) return refuse(CANDIDATE_NOT_AVAILABLE);
    entry = clone_candidate_entry(*stored);
    auto allowed = check_preview_allowed(s);
    if (!allowed) return std::unexpected(allowed.error());
    mark.emplace(app, s);
    lane = std::move(*allowed);
  }

  auto result = engine::run_preview_lane(lane, engine::FOREGROUND_LANE_BUDGET, nullptr,
                                         [&] { return sv.inspect(*entry, sv.gate); });

  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    mark->release(s);
    // The id is looked up again because the index found before the read may no longer be the row's
    // place. Only the entry is moved out here; the inspection part of the result is still needed
    // for the reply.
    if (result && session == s.state.session && s.store) {
      // The row is put back only where it still is; a session replaced
      // meanwhile keeps its own rows.
      if (auto index = s.store->lookup_candidate_id(id))
        refresh_candidate(s, *index, std::move(result->entry));
    }
  }
  if (!result) return std::unexpected(std::move(result.error()));
  return reply_of(encode_candidate_inspection(std::move(result->inspection)));
}

// Compares the content of two candidates. Nothing is written back to the session, so the last
// locked step only releases the mark and does not compare the session number again.
CommandResult compare_candidates(const CommandCall& call, const PreviewServices& sv) {
  const std::uint64_t session = call.args.number("session");
  const std::string& first_id = call.args.text("first");
  const std::string& second_id = call.args.text("second");
  const AppState& app = call.context->app;
  std::optional<ReadMark> mark;
  std::optional<CandidateEntry> first, second;
  engine::ScanControlPtr lane;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    // A paused scan is accepted here, while inspect_candidate refuses one.
    if (s.scan_control && s.state.state != "paused") return refuse(PAUSE_BEFORE_COMPARING);
    auto allowed = check_preview_allowed(s);
    if (!allowed) return std::unexpected(allowed.error());
    // As with a full preview, a running thumbnail is told to stop and this call is refused, so the
    // caller has to try again.
    if (s.candidate_reads != 0) {
      cancel_thumbnail_request(s);
      return refuse(PREVIEW_LANE_BUSY);
    }
    const CandidateEntry* a = find_entry(s, first_id);
    if (!a) return refuse(FIRST_CANDIDATE_UNAVAILABLE);
    const CandidateEntry* b = find_entry(s, second_id);
    if (!b) return refuse(SECOND_CANDIDATE_UNAVAILABLE);
    first = clone_candidate_entry(*a);
    second = clone_candidate_entry(*b);
    mark.emplace(app, s);
    lane = std::move(*allowed);
  }

  auto result = engine::run_preview_lane(lane, engine::FOREGROUND_LANE_BUDGET, nullptr,
                                         [&] { return sv.compare(*first, *second, sv.gate); });
  {
    auto guard = lock_app(*app);
    if (guard) mark->release(*app);
  }
  if (!result) return std::unexpected(std::move(result.error()));
  return reply_of(encode_candidate_comparison(std::move(*result)));
}

// Reads photo metadata for 1 to 16 candidates. A selection that does not fit is refused as a whole
// before any read; after that, a photo that fails only puts an error in its own item and the
// others go on.
CommandResult extract_photo_batch(const CommandCall& call, const PreviewServices& sv) {
  const std::uint64_t session = call.args.number("session");
  const std::vector<std::string>& ids = call.args.texts("ids");
  const bool force = call.args.flag("force");
  const auto expected = stamp_arg(call, "expected");
  if (ids.empty() || ids.size() > 16) return refuse(PHOTO_BATCH_SIZE);

  const AppState& app = call.context->app;
  std::optional<BatchMark> mark;
  kld::store::ResolvedRows rows;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    if (busy_or_unverified(s)) return refuse(PHOTO_BATCH_BUSY);
    if (s.source_operation) return refuse(SOURCE_IDENTITY_BEING_VERIFIED);
    // The stamp is optional; when given, it must still match the session's selection, or the batch
    // is refused before the ids are resolved.
    if (expected) {
      if (auto checked = check_paged_selection_stamp(s, *expected); !checked)
        return std::unexpected(checked.error());
    }
    rows = kld::store::collect_photo_candidates(s.store->resolve_candidate_ids(ids));
    const bool journal_only = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
      return kld::store::is_journal_only(r->row);
    });
    // All or nothing: if 5 ids are sent and 4 rows are left after collecting, the sizes differ and
    // the whole batch is refused. Past this point each id has a row, so the reply has as many
    // items as the request.
    if (rows.size() != ids.size() || journal_only) return refuse(PHOTO_SELECTION_UNAVAILABLE);
    // Copies the rows while the lock is held, as the loop below reads them without it.
    rows = kld::store::clone_selected_candidates(std::move(rows));
    mark.emplace(app, s);
  }

  std::vector<PhotoBatchRow> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    PhotoBatchRow item;
    item.id = row->row.id;
    // Metadata already on the row is copied without touching the source, unless force asks for a
    // new read.
    if (force || !row->row.photo) {
      // A private lane per photo: the batch holds the flag, not the scan's lane.
      auto read = engine::run_preview_lane(new_scan_control(), engine::THUMBNAIL_LANE_BUDGET,
                                           nullptr, [&] { return sv.photo(*row, sv.gate); });
      if (read) {
        item.photo = std::move(*read);
      } else {
        item.error = std::move(read.error());
      }
    } else {
      item.photo = engine::clone_photo_metadata(*row->row.photo);
    }
    items.push_back(std::move(item));
  }

  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    mark->release(s);
    // The batch ran unlocked, so the session, the source identity and a starting source operation
    // are all checked again. If one of them changed, the whole batch is dropped, including photos
    // read without error.
    if (session != s.state.session || s.source_identity_unavailable || s.source_operation)
      return refuse("Scan session changed");
    // Each photo is cloned because the item keeps its own for the reply.
    for (const PhotoBatchRow& item : items)
      if (item.photo) ensure_photo_metadata(s, item.id, engine::clone_photo_metadata(*item.photo));
    // The snapshot must follow the loop above, so that the stamp describes the session with the
    // new metadata in it. Each item gets the same stamp, failed ones too.
    auto stamp = session_snapshot(s, session);
    if (!stamp) return std::unexpected(stamp.error());
    for (PhotoBatchRow& item : items) item.published_stamp = *stamp;
  }
  return reply_of(encode_photo_batch(std::move(items)));
}

// Validates 1 to 128 RAW files one after another. It changes no rows, so after the loop it only
// releases the mark and returns the results, without comparing the session number again.
CommandResult validate_raw_files(const CommandCall& call, const PreviewServices& sv) {
  const std::uint64_t session = call.args.number("session");
  const std::vector<std::string>& ids = call.args.texts("ids");
  const auto expected = stamp_arg(call, "expected");
  if (ids.empty() || ids.size() > 128) return refuse(RAW_BATCH_SIZE);

  const AppState& app = call.context->app;
  std::optional<BatchMark> mark;
  kld::store::ResolvedRows rows;
  {
    auto guard = lock_app(*app);
    if (!guard) return std::unexpected(guard.error());
    AppStateInner& s = *app;
    if (session != s.state.session) return refuse("Scan session changed");
    if (busy_or_unverified(s)) return refuse(RAW_BATCH_BUSY);
    // Checked before the ids are resolved, so without the probe the caller hears of that and not
    // of a fault in the selection.
    if (!sv.raw_available()) return refuse(RAW_SIDECAR_UNAVAILABLE);
    // With a stamp, the ids are resolved against both the expected and the current state of the
    // selection; without one they are simply looked up in the store.
    if (expected) {
      auto current = check_paged_selection_stamp(s, *expected);
      if (!current) return std::unexpected(current.error());
      auto resolved = kld::store::resolve_recovery_selection(*s.store, *expected, *current, ids);
      if (!resolved) return std::unexpected(resolved.error().message());
      rows = std::move(*resolved);
    } else {
      rows = s.store->resolve_candidate_ids(ids);
    }
    // all_of is true for an empty list, so the size comparison below is what catches a selection
    // where no id was found. The extension test goes by the row's name, not its content.
    const bool all_raw = std::all_of(rows.begin(), rows.end(), [](const auto& r) {
      return r->row.recoverable && !r->row.directory && engine::is_raw_extension(r->row.name);
    });
    if (rows.size() != ids.size() || !all_raw) return refuse(RAW_SELECTION_UNAVAILABLE);
    rows = kld::store::clone_selected_candidates(std::move(rows));
    mark.emplace(app, s);
  }

  // One probe child at a time, in row order.
  std::vector<RawValidationRow> items;
  items.reserve(rows.size());
  // The service returns a plain validation, not an expected, so there is no error path here and a
  // row cannot end the batch early.
  for (const auto& row : rows) items.push_back(sv.raw(*row, sv.gate));

  {
    auto guard = lock_app(*app);
    if (guard) mark->release(*app);
  }
  return reply_of(encode_raw_validations(std::move(items)));
}

// Fits a command that needs services to the one-argument form the dispatcher takes. The closure
// owns a share of the services, so they live as long as the wired command does.
template <class Body>
CommandBody bind(Services services, Body body) {
  return [services = std::move(services), body](const CommandCall& call) {
    return body(call, *services);
  };
}

}  // namespace

// Fills each slot with the engine's own function. The result is shared as const, so the commands
// can use one set together without changing it.
std::shared_ptr<const PreviewServices> system_preview_services(
    const kld::platform::DiskTopology& topology) {
  auto sv = std::make_shared<PreviewServices>();
  sv->preview = engine::preview_candidate_content;
  sv->thumbnail = engine::build_candidate_thumbnail;
  sv->inspect = engine::run_candidate_inspection;
  sv->compare = engine::compare_reconstructed_streams;
  sv->photo = engine::read_candidate_photo_metadata;
  sv->raw = engine::validate_candidate_raw;
  sv->raw_available = engine::raw_probe_available;
  sv->now = [] { return std::chrono::steady_clock::now(); };
  sv->gate = engine::session_source_gate(topology);
  return sv;
}

void wire_preview_commands(Dispatcher& dispatcher) {
  wire_preview_commands(dispatcher, system_preview_services(*dispatcher.context().topology));
}

// The services are copied into each binding, so the commands share one gate and one clock.
// cancel_thumbnail is wired directly because it only raises flags in the app state and needs no
// service.
void wire_preview_commands(Dispatcher& dispatcher, Services services) {
  dispatcher.wire("preview_candidate", bind(services, preview_candidate));
  dispatcher.wire("thumbnail_candidate", bind(services, thumbnail_candidate));
  dispatcher.wire("cancel_thumbnail", cancel_thumbnail);
  dispatcher.wire("inspect_candidate", bind(services, inspect_candidate));
  dispatcher.wire("compare_candidates", bind(services, compare_candidates));
  dispatcher.wire("extract_photo_batch", bind(services, extract_photo_batch));
  dispatcher.wire("validate_raw_files", bind(services, validate_raw_files));
}

}  // namespace kld::app
