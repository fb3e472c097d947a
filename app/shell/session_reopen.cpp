/*
 * Loads a saved scan in two stages and carries out the small row updates made on the session
 * afterwards. The load stage runs without the application lock: it reads the cache file, verifies
 * the source and indexes the rows into one of two containers, a verified store or a metadata-only
 * live list. The second stage takes the lock, closes the operation ticket, binds the source to a
 * row and then replaces the session fields. Later updates share the store and the candidate
 * revision; they change a row just while nobody else holds the store, then raise the revision and
 * log it.
 */
#include "app/shell/session_reopen.h"

#include <limits>
#include <utility>

#include "app/shell/scan_start.h"
#include "app/shell/session_files.h"
#include "app/shell/source_registry.h"
#include "base/utf16.h"
#include "engine/cache/cache_import.h"
#include "engine/cache/cache_loader.h"
#include "engine/cache/cache_predicates.h"
#include "engine/cache/session_guards.h"
#include "engine/scan/source_reconnect.h"
#include "engine/source_records/source_checks.h"

namespace kld::app {

namespace {

using Refusal = std::unexpected<std::string>;
using engine::SourceSpec;
using kld::store::CandidateEntry;
using kld::store::CandidateRow;

// Cancelled counts as a stop whatever the flag says. In other states the stop flag decides, except
// in Proceed, where a raised flag is ignored.
bool stopped_without_proceed(const engine::ScanControl& control) {
  return control.state() == engine::RunState::Cancelled ||
         (control.state() != engine::RunState::Proceed && control.stop_flag());
}

// What the unlocked part hands to the locked one.
struct Loaded {
  // On success the rows sit in `store` and `live` stays null. When verification refuses the
  // source, `live` holds the rows, `store` stays empty and `reason` is set, which the locked part
  // reads as disconnected.
  engine::SessionCacheHeader header;
  std::shared_ptr<kld::store::ResultStore> store = std::make_shared<kld::store::ResultStore>();
  std::shared_ptr<kld::store::LiveRowList> live;
  std::optional<engine::DiskReservation> reservation;
  std::optional<std::string> reason;  // why the source was not reconnected
};

// Builds either container by the same steps. The control is polled through the callback while rows
// are indexed, and the result is wrapped in a shared_ptr because later updates use its use count
// to see whether a listing still holds it.
template <class Store, class Row>
std::expected<std::shared_ptr<Store>, std::string> indexed(std::vector<Row> rows,
                                                           const engine::ScanControlPtr& control) {
  auto store = Store::index_candidates(std::move(rows),
                                       [&control] { return stopped_without_proceed(*control); });
  if (!store) return Refusal(store.error().message());
  return std::make_shared<Store>(std::move(*store));
}

std::expected<Loaded, std::string> load(const OpenSessionRequest& request,
                                        const engine::ScanControlPtr& control,
                                        const ReopenServices& services) {
  auto opened = engine::open_session_cache_file(request.path);
  if (!opened) return Refusal(opened.error());
  auto loaded = engine::load_session_cache(opened->file, control.get());
  if (!loaded) return Refusal(loaded.error());
  // Points into the request, so the request has to outlive the verification; null means the caller
  // held no reservation.
  const engine::DiskReservation* held = request.reservation ? &*request.reservation : nullptr;
  Loaded out;
  out.header = engine::clone_session_cache_header(loaded->header);
  // A placeholder refusal that both branches below overwrite.
  std::expected<engine::GuardedEntries, std::string> guarded = Refusal(std::string());
  if (loaded->header.version == engine::USN_VERIFIED_CACHE_VERSION) {
    auto imported = engine::import_usn_verified_entries(opened->file, *loaded, control.get());
    if (!imported) return Refusal(imported.error());
    guarded = engine::verify_image_session(*imported, held, control, services.usn_steps);
  } else {
    engine::ReopenedCache cache;
    cache.version = loaded->header.version;
    cache.spec = loaded->header.spec;
    cache.entry_count = loaded->entries;
    const engine::LoadedSessionCache& l = *loaded;
    const kld::platform::ReadOnlyFile& file = opened->file;
    // The lambda captures the open file and the loaded cache by reference, so it may be called
    // just while this function's locals live, which covers the verification call below.
    cache.entries = [&](const engine::ScanControlPtr& c,
                        const engine::CachedEntrySink& sink) -> std::expected<void, std::string> {
      return engine::import_session_entries(file, l, c.get(),
                                            [&](engine::Entry&& e) { return sink(std::move(e)); });
    };
    guarded = engine::verify_usn_session(cache, held, control, services.probes, *services.topology);
  }
  // Tested before the result is looked at; otherwise a cancelled verification would pass for an
  // unreachable source and open as a metadata-only session.
  if (stopped_without_proceed(*control)) return Refusal("Source verification cancelled");
  if (guarded) {
    auto store = indexed<kld::store::ResultStore>(std::move(guarded->entries), control);
    if (!store) return Refusal(store.error());
    out.store = std::move(*store);
    out.reservation = std::move(guarded->reservation);
    return out;
  }
  // A refused source is not a failed load. The refusal text is kept and the rows are imported
  // again straight from the cache, without the source.
  out.reason = guarded.error();
  auto rows = engine::import_cached_entries(opened->file, *loaded, control.get());
  if (!rows) return Refusal(rows.error());
  auto live = indexed<kld::store::LiveRowList>(std::move(*rows), control);
  if (!live) return Refusal(live.error());
  out.live = std::move(*live);
  return out;
}

engine::CacheIdentityKind cache_identity_of(const SourceSpec& s) {
  using K = engine::CacheIdentityKind;
  // The first match wins, so container kinds come before identity evidence: a spec with both `vhd`
  // and `fingerprint` gives VhdBacking.
  if (s.virtual_partition) return K::VirtualBacking;
  if (s.ewf) return K::EwfBacking;
  if (s.vmdk) return K::VmdkBacking;
  if (s.vhdx) return K::VhdxBacking;
  if (s.vhd) return K::VhdBacking;
  if (s.split) return K::SplitBacking;
  if (s.fingerprint) return K::Fingerprint;
  if (s.sampled_identity) return K::InteriorSamples;
  return K::Unavailable;
}

// Returns a view into `path`, which must outlive it. A path with no slash comes back whole, and
// one ending in a slash gives an empty name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The row an unreachable descriptor source is shown under: the registry's
// labelling, an offline id, and no registration.
engine::Source offline_row(AppStateInner& app, const SourceSpec& spec, std::string_view prefix,
                           engine::Source (*label)(AppStateInner&, SourceSpec)) {
  // The counter is raised first, so with it at 4 the ewf prefix gives "ewf-offline-5".
  const std::string id = std::string(prefix) + std::to_string(++app.source_id_counter);
  // The labelling function registers what it labels, so it runs on a throwaway state and just the
  // filesystem text is taken from the result.
  AppStateInner scratch;
  const engine::Source labelled = label(scratch, spec);
  return image_source_row(spec, id, labelled.filesystem);
}

// Chooses the source row by whether verified rows exist. With rows, the container kinds are
// registered; with an empty store they get an offline id instead. Runs under the lock because it
// changes the counter and the registry.
std::expected<engine::Source, std::string> rebind(AppStateInner& app, const Loaded& loaded) {
  const SourceSpec& saved = loaded.header.spec;
  const engine::Source& row = loaded.header.source;
  const bool rows = loaded.store->size() != 0;
  // The spec carried by the first verified row is preferred to the one in the header, which serves
  // when that row has none.
  const SourceSpec registered = rows && (*loaded.store)[0].spec ? *(*loaded.store)[0].spec : saved;
  if (saved.virtual_partition) {
    if (rows) return register_virtual_partition_source(app, registered);
    if (!engine::check_virtual_descriptor(*saved.virtual_partition, saved))
      return Refusal("Invalid virtual partition descriptor");
    const auto& view = saved.virtual_partition->view;
    const std::string_view file = file_name_of(saved.virtual_partition->parent_path);
    // The file name becomes display text, so an empty name or one that is not valid UTF-8 is
    // replaced by a fixed label.
    const std::string base = file.empty() || !kld::base::is_valid_utf8(file)
                                 ? std::string("RAW image")
                                 : std::string(file);
    engine::Source out = image_source_row(
        saved, "virtual-offline-" + std::to_string(++app.source_id_counter), "Virtual partition");
    // For parent "/img/disk.raw", start 2048 and length 4096 the name reads "disk.raw [virtual
    // 2048+4096]".
    out.name =
        base + " [virtual " + std::to_string(view.start) + "+" + std::to_string(view.length) + "]";
    return out;
  }
  if (saved.ewf)
    return rows ? register_image_source(app, registered)
                : offline_row(app, saved, "ewf-offline-", register_image_source);
  if (saved.vmdk)
    return rows ? register_vmdk_source(app, registered)
                : offline_row(app, saved, "vmdk-offline-", register_vmdk_source);
  if (saved.vhdx)
    return rows ? register_vhdx_source(app, registered)
                : offline_row(app, saved, "vhdx-offline-", register_vhdx_source);
  if (saved.vhd)
    return rows ? register_vhd_source(app, registered)
                : offline_row(app, saved, "vhd-offline-", register_vhd_source);
  if (saved.split) {
    if (rows) return register_split_source(app, registered);
    // The saved row already has its labels, so just the id is replaced and no labelling runs.
    engine::Source out = row;
    out.id = "split-offline-" + std::to_string(++app.source_id_counter);
    return out;
  }
  // Other kinds of source keep the row exactly as saved, id included, and nothing is registered.
  return row;
}

// Keeps two maps that mirror each other, revision to row and row to revision, with one entry per
// row. The caller must raise the revision first. If row 0 changes at revisions 1 and 2, the entry
// for 1 is erased and {2: 0} remains.
void record_change(AppStateInner& app, std::size_t index) {
  const std::uint64_t revision = app.state.candidate_revision;
  if (auto old = app.candidate_update_rows.find(index); old != app.candidate_update_rows.end())
    app.candidate_updates.erase(old->second);
  app.candidate_update_rows[index] = revision;
  app.candidate_updates[revision] = index;
}

// Compares what identifies the file on its volume. Status, detail, kind and the displayed size are
// left out, so a new verdict on the same file still matches.
bool same_file(const CandidateEntry& a, const CandidateEntry& b) {
  const auto& x = a.candidate;
  const auto& y = b.candidate;
  return x.source_id == y.source_id && x.filesystem == y.filesystem &&
         x.filesystem_object == y.filesystem_object && x.original_name == y.original_name &&
         x.original_path == y.original_path && x.logical_size == y.logical_size;
}

}  // namespace

ReopenServices system_reopen_services(const kld::platform::DiskTopology& topology) {
  ReopenServices services;
  // Both pointers refer to the caller's topology, which must outlive the returned services.
  services.topology = &topology;
  services.usn_steps.topology = &topology;
  // The journal rescan is the program's own scan.
  services.usn_steps.environment = system_scan_environment(topology);
  services.probes = services.usn_steps.environment.probes;
  return services;
}

std::expected<void, std::string> open_source_session(const AppState& app,
                                                     const OpenSessionRequest& request,
                                                     const OperationTicket& ticket,
                                                     const ReopenServices& services) {
  const engine::ScanControlPtr& control = ticket.control();
  if (stopped_without_proceed(*control)) return Refusal("Source verification cancelled");
  std::expected<Loaded, std::string> loaded = load(request, control, services);
  // Matches the exact text that load returns when stopped, so the two strings must stay equal. It
  // leaves before the lock, with no session field touched.
  if (!loaded && loaded.error() == "Source verification cancelled") return Refusal(loaded.error());

  auto guard = lock_app(*app);
  if (!guard) return Refusal(guard.error());
  AppStateInner& a = *app;
  if (auto finished = finish_source_operation(ticket, a); !finished)
    return Refusal(finished.error());
  // Cleared before the outcome is examined, so a failed load does not leave the session marked
  // busy.
  a.state.cache_busy = false;
  if (!loaded) {
    a.state.cache_state = engine::CacheState::Failed;
    a.state.cache_status = "Could not reopen cache: " + loaded.error();
    return Refusal(a.state.cache_status);
  }
  Loaded& l = *loaded;
  const bool disconnected = l.reason.has_value();
  // Runs ahead of the assignments below because it can refuse; the previous rows and state are
  // then still in place.
  auto row = rebind(a, l);
  if (!row) return Refusal(row.error());

  a.source_identity_unavailable = disconnected;
  a.session_cache_name = session_file_name(row->id);
  a.session_file = request.path;
  a.last_saved = request.path;

  engine::ScanState s = engine::clone_scan_state(l.header.state);
  // Read while the old state is still there. Moving from session 3 to 4 makes stamps of the old
  // session unequal to new ones, even though the revision restarts at 0.
  s.session = a.state.session + 1;
  s.source = *row;
  s.mode = l.header.mode;
  // A file saved in mid-scan has no scan behind it once reopened, so an active state is turned
  // into a finished, cancelled one.
  if (s.state == "scanning" || s.state == "cancelling" || s.state == "paused") {
    s.state = "cancelled";
    s.phase = "finished";
  }
  s.recovering = false;
  s.cached = true;
  s.cache_busy = false;
  s.source_verifying = false;
  s.recovery_progress.reset();
  s.speed = 0.0;
  s.read_rate = 0.0;
  s.candidate_revision = 0;
  // One of the two containers is empty, so the sum is the number of rows loaded: 0 verified and 12
  // live gives 12.
  s.found = s.available = l.store->size() + (l.live ? l.live->size() : 0);
  s.cache_identity = cache_identity_of(l.header.spec);
  s.cache_state = disconnected ? engine::CacheState::MetadataOnly : engine::CacheState::Restored;
  s.source_blocked = disconnected;
  // Tested first, so a journal session that cannot be reconnected shows this text even when a
  // disconnect reason exists.
  if (s.usn_journal && !s.usn_reconnectable) {
    s.cache_status = "USN historical archive; start a fresh scan to access content";
  } else if (disconnected) {
    s.cache_status = "Cached metadata only: " + *l.reason +
                     ". Reopen the session after reconnecting the source.";
  } else if (s.usn_reconnectable) {
    s.cache_status = "USN source and journal evidence reverified";
    control->finish();
  } else {
    s.cache_status = "Restored scan cache: " + request.path;
  }
  a.state = std::move(s);

  release_session_work(a);
  a.selection.selection.reset();
  a.pending_photo_update.reset();
  a.live_rows = l.live;
  a.live_candidate_count = l.live ? l.live->size() : 0;
  // A listing that still holds the old store keeps it alive through its own pointer; new work sees
  // this one.
  a.store = std::move(l.store);
  a.source_lease = std::move(l.reservation);
  // The logged row numbers belong to the old store and its revisions, so they must go together
  // with it.
  a.candidate_updates.clear();
  a.candidate_update_rows.clear();
  a.scan_control.reset();
  a.scan_progress_control.reset();
  a.scan_started.reset();
  a.read_rate_sample.reset();
  return {};
}

void refresh_candidate(AppStateInner& app, std::size_t index, CandidateEntry refreshed) {
  if (!app.store || index >= app.store->size()) return;
  const CandidateEntry& stored = (*app.store)[index];
  // Specs match when they are the same pointer, both null, or equal in value. A spec on one side
  // alone is a mismatch.
  if (stored.spec != refreshed.spec &&
      !(stored.spec && refreshed.spec && *stored.spec == *refreshed.spec))
    return;
  if (!same_file(stored, refreshed)) return;
  if (app.running_job && app.running_job->flag)
    app.running_job->flag->store(true, std::memory_order_release);
  // The stored id is kept, since lookups and cached thumbnails go by it.
  refreshed.row.id = stored.row.id;
  // The same bytes under a new verdict (a validation turning "Unverified"
  // into "Structure valid") still hold the photo metadata read from them
  // and draw the same thumbnail; only another kind or size is other content.
  const bool same_content =
      refreshed.row.kind == stored.row.kind && refreshed.row.size == stored.row.size;
  if (same_content) {
    refreshed.row.photo = stored.row.photo;
  } else {
    evict_candidate_thumbnails(app.thumbnail_cache, stored.row.id);
  }
  // Another holder may be reading the store, so the refreshed row is dropped and not queued.
  if (app.store.use_count() != 1) return;
  if (!app.store->replace_candidate(index, std::move(refreshed))) return;
  // A kept reconstruction describes the row as it was.
  cancel_job_slot(app);
  app.state.candidate_revision += 1;
  record_change(app, index);
}

void ensure_photo_metadata(AppStateInner& app, const std::string& candidate_id,
                           kld::store::PhotoMetadata photo) {
  if (app.source_identity_unavailable || !app.store) return;
  const auto index = app.store->lookup_candidate_id(candidate_id);
  if (!index) return;
  const CandidateRow& row = (*app.store)[*index].row;
  if (row.kind != "Photos" || row.photo) return;
  // There is one pending slot, so a later photo overwrites an earlier one. It is kept by candidate
  // id and not by row number.
  if (app.store.use_count() != 1) {
    app.pending_photo_update = PendingPhotoUpdate{candidate_id, std::move(photo)};
    return;
  }
  if (!app.store->set_candidate_photo_metadata(*index, std::move(photo))) return;
  const std::uint64_t before = app.state.candidate_revision;
  const kld::store::QueryStamp old_stamp{app.state.session, before, app.store->size()};
  app.state.candidate_revision += 1;
  // A selection made on the current stamp stays valid, as metadata alone moves no row: {3, 4, 3}
  // becomes {3, 5, 3}. An older stamp is left as it is. The limit test keeps `before + 1` from
  // wrapping to 0.
  if (app.selection.selection && app.selection.selection->stamp() == old_stamp &&
      before < std::numeric_limits<std::uint64_t>::max())
    kld::store::advance_selection_stamp(
        *app.selection.selection, old_stamp,
        kld::store::QueryStamp{app.state.session, before + 1, app.store->size()});
  record_change(app, *index);
}

// The order of the tests decides which refusal is shown: identity first, then busy work, then the
// scan's phase.
std::expected<engine::ScanControlPtr, std::string> check_preview_allowed(const AppStateInner& app) {
  if (app.source_identity_unavailable) return Refusal(PREVIEW_IDENTITY_REFUSAL);
  if (app.candidate_work || app.state.cache_busy || app.state.state == "cancelling")
    return Refusal(PREVIEW_UNAVAILABLE);
  if (app.scan_control) {
    const std::string& phase = app.state.phase;
    if (!app.state.operation.empty() ||
        (phase != "search" && phase != "metadata" && phase != "validate"))
      return Refusal(PREVIEW_WAITS);
    // A preview during a scan shares the scan's own control; with no scan it gets a fresh one.
    return app.scan_control;
  }
  return new_scan_control();
}

}  // namespace kld::app
